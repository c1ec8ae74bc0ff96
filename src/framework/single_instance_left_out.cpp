// Single instance where this build has no hand-off between copies (Windows,
// for now): every copy takes itself for the first and runs on its own.
#include "framework/single_instance.h"

namespace tessaryn::fw::detail {

struct SingleInstance::State {};

Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier) {
  return std::filesystem::path(std::string(identifier));
}

Result<SingleInstance::Started> SingleInstance::start(const std::filesystem::path&, const HandOff&, Callback) {
  return Started{std::shared_ptr<SingleInstance>(new SingleInstance(std::make_shared<State>())), {}};
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::stop() {}

}  // namespace tessaryn::fw::detail
