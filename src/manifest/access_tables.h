// The program's access tables: the permission manifests, the capability and
// the resolved grant table, stored in the program and read at start-up.
#pragma once

#include <memory>
#include <string>

#include "framework/access/grant_table.h"
#include "framework/bridge.h"
#include "manifest/permissions.h"

namespace tessaryn::manifest {

struct AccessTables {
  ManifestTable manifests;  // "__app-acl__" and the framework and plugin manifests
  Capability capability;
  fw::GrantTable grants;    // the stored resolved table
};

// Reads the stored tables. A parse or pattern error throws fw::FatalError.
AccessTables load_access_tables();

// The access authority the framework checks every page command against.
// Throws fw::FatalError as load_access_tables does.
std::shared_ptr<const fw::AccessAuthority> build_access_authority();

// The hosts the remote grants were built for (build settings).
struct AccessHosts {
  std::string dev_host;         // loopback name of the development site
  std::string production_host;  // production site; its subdomains are granted too
  std::string canary_host;      // the canary site
  std::string second_domain;    // second site domain; its subdomains are granted too
};
const AccessHosts& access_hosts();

}  // namespace tessaryn::manifest
