// The last step of an update: put the verified installer into a new folder
// under the temporary directory (unpacking a ZIP archive), build its command
// line for the install mode and start it through the desktop shell; once it
// has started, run the pre-exit clean-up and end the process with 0.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/updater/update_check.h"
#include "integrations/updater/updater_error.h"

namespace tessaryn::updater {

enum class InstallerKind { Nsis, Msi };

struct PlacedInstaller {
  InstallerKind kind = InstallerKind::Nsis;
  std::string path;  // Msi: enclosed in double quotation marks
  std::filesystem::path folder = {};  // the update folder that holds it
};

// Classifies the bytes and writes them (or the archive's entries) below a new
// "<app>-<version>-updater-XXXXXX" folder in `temp_dir`. When that fails the
// folder is removed again.
std::expected<PlacedInstaller, UpdaterError> place_installer(std::span<const std::uint8_t> bytes,
                                                            std::string_view app_name, std::string_view version,
                                                            const std::filesystem::path& temp_dir);

std::string quote_nsis_argument(std::string_view arg);
std::string quote_msi_property_argument(std::string_view arg);

// The installer's parameters, in order, before they are joined with blanks.
std::vector<std::string> installer_parameters(const PlacedInstaller& installer, InstallMode mode,
                                              const std::vector<std::string>& process_args,
                                              const std::vector<std::string>& installer_args);
// The program given to the shell: the installer, or msiexec.
std::string installer_program(const PlacedInstaller& installer);

// Places and starts the installer; returns only when that fails. An installer
// that could not be started is an Io error with the system's error, and its
// update folder is removed again. A desktop that does not start Windows
// programs is told so (an Io error) before anything is written. On success
// the process ends with exit code 0.
std::expected<void, UpdaterError> install_update(const Update& update, std::span<const std::uint8_t> bytes);

}  // namespace tessaryn::updater
