/*
 * Packs a setup payload onto the end of the program, finds and checks it again at run time, and
 * runs it from a private folder in the user's Temp folder. pack appends the payload and a trailer,
 * and find_payload_in reads that trailer back from the running image, refusing old, cut-short or
 * damaged payloads. run_bootstrap checks the arguments and Temp variables and makes a 0700 folder
 * owned by the caller. run_payload writes the payload there, seals it and starts it through the
 * sealed descriptor. The folder is then removed whatever the payload's result.
 */
#include "bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "crypto.hpp"
#include "files.hpp"
#include "text.hpp"

namespace tws {

namespace {

constexpr std::string_view kMagic = "TWPAYLD2";
// The earlier trailer, without a digest: refused, never run.
constexpr std::string_view kMagicWithoutDigest = "TWPAYLD1";
constexpr std::size_t kDigestSize = 32;
// Trailer layout: 8 magic bytes, three 4-byte little-endian values at offsets 8, 12 and 16, the
// payload size as 8 bytes at 20, then the SHA-256 digest at 28; 60 bytes in all, or 28 for the
// older form without the digest.
constexpr std::size_t kTrailer = 8 + 4 + 4 + 4 + 8 + kDigestSize;
constexpr std::size_t kTrailerWithoutDigest = 8 + 4 + 4 + 4 + 8;

// Little-endian read of n bytes: {0x34, 0x12} with n = 2 gives 0x1234; n must not exceed 8.
std::uint64_t le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Appends the low n bytes of v, least significant first, so le reads back the same value; higher
// bits are dropped.
void put_le(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads until end of file, retrying on EINTR; the whole file is held in memory.
Res<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Loops because write may take only part of the bytes; EINTR is retried.
Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// t is the trailer's start; the three values must equal those pack writes.
bool ids_match(const unsigned char* t) { return le(t + 8, 4) == 10 && le(t + 12, 4) == 101 && le(t + 16, 4) == 0; }

// Where the program's own ELF image ends (its section header table comes last), or none when the header does not
// say. Bytes after it are a packed payload, whole or not.
std::optional<std::uint64_t> elf_image_end(int fd) {
  // Only a 64-bit (h[4] == 2) little-endian (h[5] == 1) header is read. The section header table
  // offset is at 0x28, entry size at 0x3A and count at 0x3C; a table at 0x5000 with 30 entries of
  // 64 bytes ends at 0x5780.
  unsigned char h[64];
  if (::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(h), 4) != "\x7f" "ELF" || h[4] != 2 || h[5] != 1) {
    return std::nullopt;
  }
  std::uint64_t table = le(h + 0x28, 8);
  if (table == 0) return std::nullopt;
  return table + le(h + 0x3A, 2) * le(h + 0x3C, 2);
}

// The size of the program without its trailer and payload (either trailer), or none when it carries none.
std::optional<std::uint64_t> payload_start(const std::string& file) {
  // The digest trailer is tried first. With a 1000-byte file, a 60-byte trailer and a size of 100,
  // the program is 840 bytes; a size too large for the file counts as no trailer.
  for (auto [magic, trailer] : {std::pair{kMagic, kTrailer}, std::pair{kMagicWithoutDigest, kTrailerWithoutDigest}}) {
    if (file.size() < trailer) continue;
    const auto* t = reinterpret_cast<const unsigned char*>(file.data() + file.size() - trailer);
    if (std::string_view(reinterpret_cast<const char*>(t), 8) != magic || !ids_match(t)) continue;
    std::uint64_t size = le(t + 20, 8);
    if (size > file.size() - trailer) continue;
    return file.size() - trailer - size;
  }
  return std::nullopt;
}

// Deletes everything inside the folder open as `dir`; links are removed themselves, never followed.
std::optional<Error> remove_contents(int dir) {
  // Recurses into subfolders, keeps going after a failure and returns only the first error.
  auto names = list_names(dir);
  if (!names) return names.error();
  std::optional<Error> first;
  for (const auto& n : *names) {
    struct stat st{};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!first) first = sys_error(errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the name became a link after fstatat.
      int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (!first) first = sys_error(errno);
        continue;
      }
      auto inner = remove_contents(sub);
      ::close(sub);
      if (inner && !first) first = inner;
      // The subfolder is removed once its contents are gone, even if some of them failed; any
      // failure there is reported too.
      if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0 && !first) first = sys_error(errno);
    } else if (::unlinkat(dir, n.c_str(), 0) != 0 && !first) {
      first = sys_error(errno);
    }
  }
  return first;
}

void report_cleanup(const std::string& path, const Error& e) {
  std::string line = "Tarnwick setup cleanup: " + path + ": " + e.text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Contents first, then the folder itself only if its identity still matches id, then a check that
// the path is gone. Failures are printed, never returned, so the payload's result stands.
void remove_private_dir(const std::string& journal, const std::string& path, int dir, const FileId& id) {
  std::optional<Error> failure = remove_contents(dir);
  if (!failure) {
    if (auto removed = remove_dir_if_unchanged(journal, path, id); !removed) failure = removed.error();
  }
  if (!failure) {
    auto meta = metadata_if_exists(path);
    if (!meta) failure = meta.error();
    else if (*meta) failure = Error{"the private setup directory remains", 0, {}};
  }
  if (failure) report_cleanup(path, *failure);
}

Res<int> run_payload(const BootstrapInput& in, const std::string& private_dir, int private_fd,
                     const std::optional<std::string>& tail) {
  const std::string& journal = in.ctx.journal_dir;
  std::string payload_path = join_path(private_dir, "payload");
  {
    // O_EXCL means an existing "payload" entry makes this fail rather than be reused; fsync puts
    // the bytes on disk before sealing.
    auto cp = open_checked_path(journal, payload_path, true);
    if (!cp) return fail(cp.error());
    int fd = ::openat(private_fd, "payload", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return fail_errno(errno);
    UniqueFd out(fd);
    if (auto w = write_all(fd, in.payload); !w) return fail(w.error());
    if (::fsync(fd) != 0) return fail_errno(errno);
  }
  auto sealed = seal_path(journal, payload_path);
  if (!sealed) return fail(sealed.error());
  // Checked through the descriptor that is then started: what was checked is what runs.
  if (sealed->seal.sha256 != sha256_hex(in.payload)) return fail("the setup payload changed after it was written");

  Env child_env = in.env;
  child_env.unset("TARNWICK_SETUP_TRACE");
  UniqueFd trace;
  {
    // The trace is passed on only when its file opens. The two marker bytes are written only to an
    // empty file, so they come once, at its start.
    auto opened = open_append_file(journal, join_path(in.user_temp, "tw-setup-trace.txt"));
    Status ready = opened ? Status{} : Status(fail(opened.error()));
    if (opened) {
      struct stat st{};
      if (::fstat(opened->get(), &st) != 0) ready = fail_errno(errno);
      else if (st.st_size == 0) ready = write_all(opened->get(), "\xFF\xFE");
    }
    if (ready) {
      trace = std::move(*opened);
      child_env.set("TARNWICK_SETUP_TRACE", "1");
    } else {
      std::string line = "Tarnwick setup trace unavailable: " + ready.error().text + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  // Temp variables point into the private folder, so the payload's temporary files are removed
  // along with it.
  for (const char* name : {"TMP", "TEMP", "TMPDIR", "TARNWICK_SETUP_TEMP"}) child_env.set(name, private_dir);

  // argv: the payload path, then the forwarded flags, then the /D= tail, which stays last.
  std::vector<std::string> argv_text = {payload_path};
  for (const auto& f : forwarded_flags(in.args)) argv_text.push_back(f);
  if (tail) argv_text.push_back(*tail);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_env.entries();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The pipe is close-on-exec: a successful fexecve closes the write end, so the parent reads 0
  // bytes, while a failure before or at exec writes errno. Flushing first keeps buffered output
  // from being written twice by both processes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail_errno(errno);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail_errno(err);
  }
  if (pid == 0) {
    int exec_fd = sealed->fd.get();
    // In the child, the trace file becomes standard input and the private folder the working
    // folder. Clearing close-on-exec keeps the sealed descriptor open across the exec.
    if ((trace && ::dup2(trace.get(), 0) < 0) || ::fchdir(private_fd) != 0 || ::fcntl(exec_fd, F_SETFD, 0) != 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::fexecve(exec_fd, argv.data(), envp.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // Read before waiting: a whole int means the child never ran the payload.
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  // The child is always reaped, even when it failed before exec.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  // A failure report wins over the exit status; a signal maps like a shell's, so signal 9 gives
  // 137.
  if (got == static_cast<ssize_t>(sizeof child_err)) return fail_errno(child_err);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

// Reads up to the last 60 bytes right-aligned into t, so an older 28-byte trailer sits at t + 32.
// For a file between 28 and 60 bytes the front of t stays zero, and below 28 bytes nothing is
// read.
Res<std::optional<std::string>> find_payload_in(std::string_view path) {
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  UniqueFd file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  auto size = static_cast<std::uint64_t>(st.st_size);
  unsigned char t[kTrailer] = {};
  if (size >= kTrailerWithoutDigest) {
    std::size_t want = std::min<std::uint64_t>(size, kTrailer);
    if (::pread(fd, t + kTrailer - want, want, static_cast<off_t>(size - want)) != static_cast<ssize_t>(want)) {
      return fail_errno(errno ? errno : EIO);
    }
  }
  const unsigned char* old = t + kTrailer - kTrailerWithoutDigest;
  if (std::string_view(reinterpret_cast<const char*>(old), 8) == kMagicWithoutDigest && ids_match(old)) {
    return fail(std::string(kPayloadWithoutDigest));
  }
  // No valid trailer; any bytes past the ELF image's end mean a packed file lost its trailer.
  if (size < kTrailer || std::string_view(reinterpret_cast<const char*>(t), 8) != kMagic || !ids_match(t)) {
    // No trailer: a plain program, unless something follows its own image (a packed file cut short).
    auto end = elf_image_end(fd);
    if (end && size > *end) return fail(std::string(kPayloadCutShort));
    return std::optional<std::string>{};
  }
  std::uint64_t payload_size = le(t + 20, 8);
  // An empty payload is refused, and a size larger than the bytes before the trailer means the
  // file was cut short.
  if (payload_size == 0) return fail("empty setup payload");
  if (payload_size > size - kTrailer) return fail(std::string(kPayloadCutShort));
  std::string payload(payload_size, '\0');
  std::size_t done = 0;
  // Offset = file size − 60 − payload size.
  off_t offset = static_cast<off_t>(size - kTrailer - payload_size);
  while (done < payload.size()) {
    ssize_t n = ::pread(fd, payload.data() + done, payload.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // Zero bytes before the end means the file shrank while being read.
    if (n == 0) return fail(std::string(kPayloadCutShort));
    done += static_cast<std::size_t>(n);
  }
  if (sha256_hex(payload) != hex_digest(t + 28, kDigestSize)) return fail(std::string(kPayloadDamaged));
  return std::optional<std::string>{std::move(payload)};
}

// Linux path to the running program's own file.
Res<std::optional<std::string>> find_payload() { return find_payload_in("/proc/self/exe"); }

// Strips any payload already packed, so repacking replaces it rather than stacking. Writes the
// result to a temporary file beside the program with the same mode bits, syncs it and renames it
// over the program; on failure the temporary file is unlinked.
Status pack(std::string_view program, std::string_view payload_file) {
  int pfd = ::open(std::string(payload_file).c_str(), O_RDONLY | O_CLOEXEC);
  if (pfd < 0) return fail_errno(errno);
  UniqueFd payload_fd(pfd);
  auto payload = read_all(pfd);
  if (!payload) return fail(payload.error());
  if (payload->size() >= (std::uint64_t{1} << 32)) return fail("the setup payload is 4 GiB or larger");
  int fd = ::open(std::string(program).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  UniqueFd program_fd(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail_errno(EINVAL);
  auto content = read_all(fd);
  if (!content) return fail(content.error());
  if (auto start = payload_start(*content)) content->resize(*start);
  content->append(*payload);
  content->append(kMagic);
  put_le(*content, 10, 4);
  put_le(*content, 101, 4);
  put_le(*content, 0, 4);
  put_le(*content, payload->size(), 8);
  auto digest = sha256_of(*payload);
  content->append(reinterpret_cast<const char*>(digest.data()), digest.size());
  auto guid = new_guid_text();
  if (!guid) return fail(guid.error());
  std::string temp = std::string(program) + ".pack-" + *guid + ".tmp";
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) return fail_errno(errno);
  UniqueFd out_fd(out);
  auto written = write_all(out, *content);
  if (written && ::fsync(out) != 0) written = fail_errno(errno);
  if (written && ::rename(temp.c_str(), std::string(program).c_str()) != 0) written = fail_errno(errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

// Exact matches only; order and duplicates are kept.
std::vector<std::string> forwarded_flags(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a == "/S" || a == "/P" || a == "/NS") out.push_back(a);
  }
  return out;
}

// Joins the first argument starting with /D= and every one after it with spaces, so {"/S",
// "/D=/opt/my", "app"} gives "/D=/opt/my app". It is refused when it is only "/D=", is not valid
// UTF-8, or holds a quote, a control byte, DEL, or a C1 control (0xC2 followed by 0x80–0x9F).
Res<std::optional<std::string>> install_dir_tail(const std::vector<std::string>& args) {
  std::size_t first = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (lossy_utf8(args[i]).rfind("/D=", 0) == 0) {
      first = i;
      break;
    }
  }
  if (first == args.size()) return std::optional<std::string>{};
  std::string tail;
  for (std::size_t i = first; i < args.size(); ++i) tail += (i > first ? " " : "") + args[i];
  bool bad = tail.size() <= 3 || !is_valid_utf8(tail);
  for (std::size_t i = 0; i < tail.size() && !bad; ++i) {
    auto c = static_cast<unsigned char>(tail[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) bad = true;
    if (c == 0xC2 && i + 1 < tail.size() && static_cast<unsigned char>(tail[i + 1]) <= 0x9F) bad = true;
  }
  if (bad) return fail("请将不带引号的 /D=安装目录 放在命令行末尾。");
  return std::optional<std::string>{tail};
}

Res<int> run_bootstrap(const BootstrapInput& in) {
  auto tail = install_dir_tail(in.args);
  if (!tail) return fail(tail.error());
  const std::string& journal = in.ctx.journal_dir;
  // The user Temp folder must exist as a folder, and TMP and TEMP, when set, must resolve to that
  // same folder.
  auto temp_checked = open_checked_path(journal, in.user_temp, true);
  if (!temp_checked) return fail(temp_checked.error());
  auto temp_meta = metadata_if_exists(temp_checked->path);
  if (!temp_meta || !*temp_meta || !S_ISDIR((*temp_meta)->st_mode)) return fail("the user Temp folder must exist");
  for (const auto& var : {in.tmp, in.temp}) {
    if (!var) continue;
    auto checked = open_checked_path(journal, *var, true);
    if (!checked) return fail(checked.error());
    if (!same_path(checked->path, temp_checked->path)) {
      return fail("TEMP and TMP must refer to the current user's Temp folder");
    }
  }
  auto guid = new_guid_text();
  if (!guid) return fail(guid.error());
  std::string private_dir = join_path(in.user_temp, "Tarnwick-" + *guid);
  // The payload's path is limited to 210 bytes.
  if (join_path(private_dir, "payload").size() > 210) return fail("the user Temp path is too long");
  auto cp = open_checked_path(journal, private_dir, false);
  if (!cp) return fail(cp.error());
  if (cp->parent_fd < 0) return fail("the user Temp folder must exist");
  // mkdirat fails on an existing name, so the folder is always new; it is reopened without
  // following links, then checked for owner and exact mode.
  if (::mkdirat(cp->parent_fd, cp->name.c_str(), 0700) != 0) return fail_errno(errno);
  int fd = ::openat(cp->parent_fd, cp->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("could not verify the private setup directory");
  UniqueFd dir(fd);
  struct stat st{};
  auto id = dir_identity(fd);
  if (!id || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return fail("could not verify the private setup directory");
  }
  auto result = run_payload(in, private_dir, fd, *tail);
  // Cleanup runs whether or not the payload ran, and uses the identity taken just after creation.
  remove_private_dir(journal, private_dir, fd, *id);
  return result;
}

}  // namespace tws
