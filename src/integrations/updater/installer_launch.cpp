/*
 * Turns downloaded bytes into a started Windows installer. install_update() calls
 * place_installer(), which tells the format by the leading bytes, creates a new folder in the
 * temporary directory and puts the installer there, either written out directly or unpacked from a
 * zip archive and then looked up in the folder. The installer's kind then decides the program to
 * start, its switches and how forwarded arguments are quoted. A failure once the folder exists
 * removes it again; after a successful start the folder stays for the installer and this process
 * ends.
 */
#include "integrations/updater/installer_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include <sodium.h>

#include "base/text.h"
#include "framework/app.h"
#include "integrations/updater/zip_library.h"
#include "platform/os.h"

namespace tessaryn::updater {
namespace {

std::string_view errno_kind(int code) {
  switch (code) {
    case EEXIST: return "AlreadyExists";
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    default: return "Uncategorized";
  }
}

// Gives the same facts twice, as a sentence and as a structured text. Code 2, for instance, puts
// "(os error 2) at path" and the quoted path after the system's message in the first.
UpdaterError io_error(int code, std::string_view kind, const std::string& message, const std::filesystem::path& path) {
  return UpdaterError::wrapping(
      UpdaterErrorKind::Io, message + " (os error " + std::to_string(code) + ") at path " + debug_quote(path.string()),
      "Os { code: " + std::to_string(code) + ", kind: " + std::string(kind) + ", message: " + debug_quote(message) +
          ", path: " + debug_quote(path.string()) + " }");
}

UpdaterError io_error(int code, const std::filesystem::path& path) {
  return io_error(code, errno_kind(code), std::strerror(code), path);
}

// Why the last directory or file call below failed: errno, or on Windows the
// system's own error code, which the C runtime keeps beside it.
UpdaterError last_io_error(const std::filesystem::path& path) {
#ifdef _WIN32
  const auto error = os::OsError::from_code(static_cast<std::int32_t>(_doserrno));
  return io_error(error.code, error.kind(), error.message(), path);
#else
  return io_error(errno, path);
#endif
}

// A new folder only the user may enter; false with errno set when it fails
// (EEXIST: the name is taken).
bool make_private_dir(const std::filesystem::path& dir) {
#ifdef _WIN32
  return ::_wmkdir(dir.c_str()) == 0;
#else
  return ::mkdir(dir.c_str(), 0700) == 0;
#endif
}

// A new file (never an existing one) for reading and writing, kept from
// started programs; only the user may use it (on Windows: a temporary file,
// which others may read, write and delete while it is open).
int open_new_file(const std::filesystem::path& path) {
#ifdef _WIN32
  int fd = -1;
  if (::_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT | _O_SHORT_LIVED,
                  _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
    return -1;
  return fd;
#else
  // O_EXCL together with O_CREAT also refuses a symbolic link of that name, so the bytes cannot
  // land in a file elsewhere.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
#endif
}

UpdaterError extract_error(std::string message) {
  return UpdaterError::wrapping(UpdaterErrorKind::Extract, message, "ZipError(" + debug_quote(message) + ")");
}

enum class Route { Zip, Exe, Msi, Invalid };

// Only the leading bytes decide. Input shorter than a signature cannot match it, since sizes are
// compared before bytes; empty input is therefore Invalid.
Route classify(std::span<const std::uint8_t> b) {
  auto starts = [&](std::initializer_list<std::uint8_t> sig) {
    return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
  };
  if (b.size() >= 4 && b[0] == 0x50 && b[1] == 0x4B &&
      ((b[2] == 0x03 && b[3] == 0x04) || (b[2] == 0x05 && b[3] == 0x06) || (b[2] == 0x07 && b[3] == 0x08)))
    return Route::Zip;
  if (starts({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04})) return Route::Zip;
  if (starts({0x4D, 0x5A})) return Route::Exe;
  if (starts({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return Route::Msi;
  return Route::Invalid;
}

// A new update folder with six random characters at the end of its name.
std::expected<std::filesystem::path, UpdaterError> create_update_dir(const std::filesystem::path& temp_dir,
                                                                     std::string_view app_name,
                                                                     std::string_view version) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  // For the app "demo" and version "1.2.0" a folder could be named demo-1.2.0-updater-x7Kq2Z.
  const std::string prefix = std::string(app_name) + "-" + std::string(version) + "-updater-";
  for (int attempt = 0; attempt < 65536; ++attempt) {
    // After three taken names (attempts 0 to 2) the generator is seeded anew, so a sequence shared
    // with another process is not followed further. sodium_init() returns 1 when it was already
    // initialised, hence the test for >= 0; if it fails, `seed` stays 0 and random_device alone
    // supplies the value.
    if (attempt == 3) {
      std::uint64_t seed = 0;
      if (sodium_init() >= 0) randombytes_buf(&seed, sizeof seed);
      rng.seed(seed ^ std::random_device{}());
    }
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
    const std::filesystem::path dir = temp_dir / name;
    // Creating the folder is itself the test for a free name. Looking first and creating
    // afterwards would leave a gap in which another process could take it.
    if (make_private_dir(dir)) return dir;
    // Only a taken name is worth another try; a missing parent or a lack of rights would fail the
    // same way each time.
    if (errno != EEXIST) return std::unexpected(last_io_error(dir));
  }
  const std::string message = "too many temporary files exist";
  return std::unexpected(UpdaterError::wrapping(
      UpdaterErrorKind::Io, message + " at path " + debug_quote(temp_dir.string()),
      "Custom { kind: AlreadyExists, error: " + debug_quote(message) + ", path: " + debug_quote(temp_dir.string()) +
          " }"));
}

std::expected<void, UpdaterError> write_new_file(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes) {
  const int fd = open_new_file(path);
  if (fd < 0) return std::unexpected(last_io_error(path));
  // A file that could not be written whole is not left behind.
  const auto fail = [&](bool open) {
    // Taken first, because close() and remove() may overwrite the error code it reads.
    auto error = last_io_error(path);
    if (open) ::close(fd);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::unexpected(std::move(error));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // At most 1 GiB a call: the Windows runtime counts in unsigned int.
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
    // write() may accept fewer bytes than asked, so the loop goes on from `done` until all are
    // out. Empty input skips the loop and leaves an empty file.
    const auto n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      // A signal arrived before a byte was written; the same chunk is tried again.
      if (errno == EINTR) continue;
      return fail(true);
    }
    done += static_cast<std::size_t>(n);
  }
  // close() can be the first call to report that earlier writes failed. The descriptor must not be
  // closed a second time, hence fail(false).
  if (::close(fd) != 0) return fail(false);
  return {};
}

// The entry's path below `root`, or none when its name leads outside.
std::optional<std::filesystem::path> entry_path(const std::filesystem::path& root, std::string_view name) {
  // A backslash separates folders on Windows but is an ordinary character elsewhere; refusing it
  // gives a name the same meaning on both.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return std::nullopt;
  // Normalising resolves inner dots before the check: "a/../b.exe" becomes "b.exe" and passes,
  // while "a/../../b.exe" becomes "../b.exe" and is refused by the loop below.
  std::filesystem::path relative = std::filesystem::path(std::string(name)).lexically_normal();
  // Windows paths also name a drive ("C:setup.exe"), which `/` would go to.
  if (relative.empty() || relative.has_root_path()) return std::nullopt;
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  return root / relative;
}

// The archive is only read, so it is discarded, not closed with its changes written back.
struct ZipCloser {
  const ZipLibrary* library;
  void operator()(zip_t* z) const { library->discard(z); }
};
struct ZipFileCloser {
  const ZipLibrary* library;
  void operator()(zip_file_t* f) const { library->file_close(f); }
};

std::expected<void, UpdaterError> unpack_archive(std::span<const std::uint8_t> bytes, const std::filesystem::path& dir) {
  const auto& library = zip_library();
  if (!library) return std::unexpected(extract_error("the archive library could not be opened: " + library.error()));
  const ZipLibrary& zip = *library;
  zip_error_t error;
  zip.error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads `bytes` in place, so they must stay
  // valid until the archive is discarded.
  zip_source_t* source = zip.source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    // Copied before error_fini(), which frees the text.
    std::string message = zip.error_strerror(&error);
    zip.error_fini(&error);
    return std::unexpected(extract_error(std::move(message)));
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip.open_from_source(source, ZIP_RDONLY, &error), ZipCloser{&zip});
  if (!archive) {
    // An opened archive owns its source and frees it. When opening fails the source still belongs
    // to this function.
    zip.source_free(source);
    std::string message = zip.error_strerror(&error);
    zip.error_fini(&error);
    return std::unexpected(extract_error(std::move(message)));
  }
  zip.error_fini(&error);
  const zip_int64_t count = zip.get_num_entries(archive.get(), 0);
  // An archive without entries passes this loop and succeeds; find_in_folder() then reports that
  // no installer was found.
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip.get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (!raw_name) return std::unexpected(extract_error(zip.archive_strerror(archive.get())));
    const std::string_view name(raw_name);
    auto path = entry_path(dir, name);
    if (!path) return std::unexpected(extract_error("entry " + debug_quote(name) + " lies outside the target folder"));
    std::error_code ec;
    // entry_path() has refused empty names, so back() is valid here. A closing slash is how a zip
    // archive marks a folder.
    if (name.back() == '/') {
      std::filesystem::create_directories(*path, ec);
      if (ec) return std::unexpected(io_error(ec.value(), *path));
      continue;
    }
    // An archive may list a file before its folder, or never list the folder at all.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec.value(), path->parent_path()));
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip.fopen_index(archive.get(), index, 0), ZipFileCloser{&zip});
    if (!file) return std::unexpected(extract_error(zip.archive_strerror(archive.get())));
    std::vector<std::uint8_t> content;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip.file_read(file.get(), buffer, sizeof buffer);
      if (n < 0) return std::unexpected(extract_error(zip.file_strerror(file.get())));
      if (n == 0) break;
      content.insert(content.end(), buffer, buffer + n);
    }
    // Written only after the entry has been read to its end, where libzip reports a checksum that
    // does not match. A name that occurs twice fails here, because write_new_file() does not open
    // an existing file.
    if (auto written = write_new_file(*path, content); !written) return std::unexpected(written.error());
  }
  return {};
}

// msiexec is handed an MSI by its path in double quotation marks.
PlacedInstaller placed_msi(const std::filesystem::path& file) {
  // The marks are part of the stored path because it becomes one word of msiexec's parameters. An
  // NSIS installer's path stays bare, as it is itself the program to start.
  std::string quoted = "\"";
  quoted += file.string();
  quoted += '"';
  return PlacedInstaller{InstallerKind::Msi, std::move(quoted)};
}

// Searches the top level of the folder only and takes the first match. Directory order is
// unspecified, so with several installers the choice is not fixed. Extensions are compared
// exactly, in lower case.
std::expected<PlacedInstaller, UpdaterError> find_in_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(ec.value(), dir));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec.value(), dir));
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Passes over names without a dot and names that are nothing but an extension, such as ".exe".
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext == "exe") return PlacedInstaller{InstallerKind::Nsis, it->path().string()};
    if (ext == "msi") return placed_msi(it->path());
  }
  // A directory iterator that reports an error becomes the end iterator, which leaves the loop.
  // Without this test a failed read would look like a folder without an installer.
  if (ec) return std::unexpected(io_error(ec.value(), dir));
  return std::unexpected(UpdaterError::plain(UpdaterErrorKind::BinaryNotFoundInArchive));
}

std::filesystem::path temp_directory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // The system's setting may be a relative path; an absolute one holds whatever working directory
  // the installer runs in.
  return std::filesystem::absolute(dir, ec);
}

}  // namespace

std::expected<PlacedInstaller, UpdaterError> place_installer(std::span<const std::uint8_t> bytes,
                                                            std::string_view app_name, std::string_view version,
                                                            const std::filesystem::path& temp_dir) {
  // Decided before anything touches the disk, so an unknown format leaves no folder to remove.
  const Route route = classify(bytes);
  if (route == Route::Invalid) return std::unexpected(UpdaterError::plain(UpdaterErrorKind::InvalidUpdaterFormat));
  auto dir = create_update_dir(temp_dir, app_name, version);
  if (!dir) return std::unexpected(dir.error());
  // The steps sit in a lambda so that each of their early returns arrives at the one clean-up
  // below.
  auto placed = [&]() -> std::expected<PlacedInstaller, UpdaterError> {
    if (route == Route::Zip) {
      if (auto unpacked = unpack_archive(bytes, *dir); !unpacked) return std::unexpected(unpacked.error());
      return find_in_folder(*dir);
    }
    const bool exe = route == Route::Exe;
    const auto file =
        *dir / (std::string(app_name) + "-" + std::string(version) + "-installer" + (exe ? ".exe" : ".msi"));
    if (auto written = write_new_file(file, bytes); !written) return std::unexpected(written.error());
    if (exe) return PlacedInstaller{InstallerKind::Nsis, file.string()};
    return placed_msi(file);
  }();
  if (!placed) {
    // Nothing of an update that cannot be installed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    return placed;
  }
  // install_update() needs the folder to remove it when the installer does not start.
  placed->folder = *dir;
  return placed;
}

// Quotes one argument by the rules with which Windows programs split their command line:
// backslashes count as themselves unless a quotation mark follows. They are therefore held back in
// `backslashes` until the next character is known. A slash also causes enclosing, so a forwarded
// /S arrives in marks and differs from the installer's own switches.
std::string quote_nsis_argument(std::string_view raw) {
  const std::string arg = base::utf8_lossy(raw);
  const bool enclose = arg.empty() || arg.find_first_of(" \t/") != std::string::npos;
  std::string out;
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each held backslash is doubled and one more escapes the mark: a single backslash before a
      // mark becomes three.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  if (enclose) {
    // The closing mark follows, so trailing backslashes are doubled here; a folder path ending in
    // one backslash ends in two before the mark.
    out.append(backslashes * 2, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

// The result goes inside the quoted LAUNCHAPPARGS value, where msiexec reads two marks as one.
// Enclosing marks are therefore written twice, and a mark within an argument four times, leaving
// the pair that stands for one literal mark. The four marks for an empty argument arrive as an
// empty quoted string.
std::string quote_msi_property_argument(std::string_view raw) {
  const std::string arg = base::utf8_lossy(raw);
  if (arg.empty()) return "\"\"\"\"";
  if (arg.find_first_of(" \"") == std::string::npos) return arg;
  std::string text;
  for (const char c : arg) {
    if (c == '"') text += "\"\"\"\"";
    else text += c;
  }
  // An option with a value keeps its name outside the marks: --name=a b becomes --name=""a b"".
  if (text.starts_with("-")) {
    if (const auto eq = text.find('='); eq != std::string::npos)
      return text.substr(0, eq) + "=\"\"" + text.substr(eq + 1) + "\"\"";
  }
  return "\"\"" + text + "\"\"";
}

std::vector<std::string> installer_parameters(const PlacedInstaller& installer, InstallMode mode,
                                              const std::vector<std::string>& process_args,
                                              const std::vector<std::string>& installer_args) {
  // Starts at 1 because the first entry is the program itself.
  std::vector<std::string> forwarded;
  for (std::size_t i = 1; i < process_args.size(); ++i)
    forwarded.push_back(installer.kind == InstallerKind::Nsis ? quote_nsis_argument(process_args[i])
                                                              : quote_msi_property_argument(process_args[i]));
  std::vector<std::string> params;
  if (installer.kind == InstallerKind::Nsis) {
    // Passive mode with one forwarded argument --tray gives /P /R /UPDATE /ARGS --tray. Modes
    // other than these two begin with /UPDATE. The forwarded arguments must come directly after
    // /ARGS.
    if (mode == InstallMode::Passive) params = {"/P", "/R"};
    if (mode == InstallMode::Quiet) params = {"/S", "/R"};
    params.insert(params.end(), {"/UPDATE", "/ARGS"});
    params.insert(params.end(), forwarded.begin(), forwarded.end());
    params.insert(params.end(), installer_args.begin(), installer_args.end());
    return params;
  }
  // msiexec shows only progress with /passive, nothing with /quiet, and a basic interface with a
  // closing dialog with /qb+.
  const char* ui = mode == InstallMode::Passive ? "/passive" : mode == InstallMode::Quiet ? "/quiet" : "/qb+";
  params = {"/i", installer.path, ui, "/promptrestart"};
  // These go in unquoted for both kinds, so one that holds a space must already carry its marks.
  params.insert(params.end(), installer_args.begin(), installer_args.end());
  params.emplace_back("AUTOLAUNCHAPP=True");
  params.push_back("LAUNCHAPPARGS=\"" + base::join(forwarded, " ") + "\"");
  return params;
}

// The full path names the system's own msiexec, not whichever a search meets first. The bare name
// serves only when SYSTEMROOT is unset or utf8_lossy() would alter it.
std::string installer_program(const PlacedInstaller& installer) {
  if (installer.kind == InstallerKind::Nsis) return installer.path;
  const char* root = std::getenv("SYSTEMROOT");
  if (root == nullptr || base::utf8_lossy(root) != root) return "msiexec.exe";
  return std::string(root) + "\\System32\\msiexec.exe";
}

std::expected<void, UpdaterError> install_update(const Update& update, std::span<const std::uint8_t> bytes) {
  // Tested first, so a system that cannot start the installer gets no files written.
  if (!os::shell_starts_windows_programs()) {
    const std::string text = "a Windows installer is not started on this system";
    return std::unexpected(UpdaterError::wrapping(UpdaterErrorKind::Io, text,
                                                  "Custom { kind: Unsupported, error: " + debug_quote(text) + " }"));
  }
  auto installer = place_installer(bytes, update.app_name, update.version, temp_directory());
  if (!installer) return std::unexpected(installer.error());
  const std::string parameters = base::join(
      installer_parameters(*installer, update.config.install_mode, update.process_args, update.installer_args), " ");
  const std::u16string program = os::to_wide(installer_program(*installer));
  const std::u16string wide_parameters = os::to_wide(parameters);
  // ShellExecute reports success by a value above 32; 32 and below are failures.
  if (os::shell_execute(0, u"open", program.c_str(), wide_parameters.c_str(), nullptr, os::SW_SHOW) <= 32) {
    // Read before remove_all(), whose own system calls could replace the last error.
    const os::OsError error = os::OsError::last();
    // Nothing of an installer that did not start is left behind.
    std::error_code ec;
    std::filesystem::remove_all(installer->folder, ec);
    return std::unexpected(UpdaterError::wrapping(UpdaterErrorKind::Io, error.text(), error.debug()));
  }
  // Windows are hidden and the process ends only once the installer runs.
  if (update.pre_exit_hook) update.pre_exit_hook();
  // Success does not return to the caller, so a result from install_update() is always an error.
  fw::exit_process(0);
}

}  // namespace tessaryn::updater
