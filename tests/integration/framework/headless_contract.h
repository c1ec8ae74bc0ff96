// The backend of the contract table on the headless desktop: what a row reads
// from outside is the desktop's record of each window, and the page side is
// the desktop's model of a page.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract_cases.h"
#include "fixture.h"
#include "platform/headless/desktop.h"

namespace tessaryn::testing {

// The seam's rules, on the headless desktop: what a row reads from outside is
// the desktop's record of each window.
class HeadlessContract : public contract::Backend {
 public:
  explicit HeadlessContract(fw::AppHandle app) : app_(std::move(app)) {}
  fw::AppHandle app() override { return app_; }
  fw::WebviewWindow build(const std::string& label,
                          const std::function<void(fw::WebviewWindowBuilder&)>& configure) override {
    auto builder = window_builder(app_, label);
    configure(builder);
    auto window = fw::build_webview_window(std::move(builder));
    if (!window) {
      ADD_FAILURE() << window.error().text;
      return fw::WebviewWindow(nullptr);
    }
    return *window;
  }
  bool viewable(const fw::WebviewWindow& w) override {
    auto state = record(w);
    return state && state->visible && !state->minimized && !state->destroyed;
  }
  bool focused(const fw::WebviewWindow& w) override {
    auto state = record(w);
    return state && state->focused;
  }
  std::pair<int, int> size(const fw::WebviewWindow& w) override {
    auto state = record(w);
    if (!state) return {};
    return {static_cast<int>(state->size.width), static_cast<int>(state->size.height)};
  }
  bool gone(const fw::WebviewWindow& w) override {
    auto state = record(w);
    return state && state->destroyed;
  }
  bool eventually(const std::function<bool()>& pred) override {
    return headless::desktop().wait_until(pred, std::chrono::seconds(5));
  }
  void settle() override { ASSERT_TRUE(headless::desktop().call_on_main([] {})); }
  bool fail_next_creation(const std::string& error) override {
    headless::desktop().fail_next_creation(error);
    return true;
  }
  void await_page(const fw::WebviewWindow& w) override { ASSERT_TRUE(eventually([&] { return record(w).has_value(); })); }
  std::vector<std::string> page_log(const fw::WebviewWindow& w) override {
    auto state = record(w);
    return state ? state->page_input : std::vector<std::string>{};
  }
  std::string logging_script(const std::string& entry) override { return entry; }
  std::string page_url() override { return "https://site.test/page"; }
  // A frame's bridge as the page's would work: its document starts, and it
  // calls with the secret it was given (none when its start was refused).
  std::optional<std::string> subframe_call(const fw::WebviewWindow& w, const std::string& key) override {
    auto opened = settled(headless::desktop().post_page_message(w.label(), "open\n" + page_url(), {}, false));
    const std::string secret = opened.starts_with("ok ") ? nlohmann::json::parse(opened.substr(3)).get<std::string>() : "00";
    return settled(headless::desktop().post_page_message(w.label(), "call " + secret + " 0\n" + page_url() + "\n{}\n" + key, {},
                                               false));
  }
  std::string page_call(const fw::WebviewWindow& w, const std::string& key) override {
    return settled(headless::desktop().invoke(w.label(), key, "{}"));
  }
  std::optional<std::function<std::string()>> begin_page_call(const fw::WebviewWindow& w,
                                                              const std::string& key) override {
    auto answer =
        std::make_shared<std::future<headless::InvokeResult>>(headless::desktop().invoke(w.label(), key, "{}"));
    return [answer] { return settled(std::move(*answer)); };
  }

 protected:
  // How a page's call settled, as the rows spell it.
  static std::string settled(std::future<headless::InvokeResult> answer) {
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "unsettled";
    auto r = answer.get();
    if (!r.answered) return "unsettled";
    if (r.ok) return "ok " + r.json;
    auto text = nlohmann::json::parse(r.json, nullptr, false);
    return "error " + (text.is_string() ? text.get<std::string>() : r.json);
  }
  std::optional<headless::WindowState> record(const fw::WebviewWindow& w) { return headless::desktop().window_state(w.label()); }
  fw::AppHandle app_;
};

}  // namespace tessaryn::testing
