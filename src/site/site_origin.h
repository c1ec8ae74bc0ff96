// The process-wide site origin, stored once during setup, and the choice of the
// start-up URL.
#pragma once

#include "base/url.h"
#include "framework/app.h"

namespace tessaryn::site {

// The stored site URL; fatal "SITE_ORIGIN not initialized" before setup stored it.
// Callable from any thread.
const base::Url& site_origin();
// Stores the site URL; fatal on a second store.
void store_site_origin(base::Url url);

// The built-in sites: "https://<host>/desktop-radio".
base::Url production_site_url();
base::Url canary_site_url();
// The production origin with the path "/download".
base::Url download_page_url();

// TESSARYN_RADIO_URL when it is set and parses, else the channel file's site.
base::Url initial_site_url(const fw::AppHandle& app);

}  // namespace tessaryn::site
