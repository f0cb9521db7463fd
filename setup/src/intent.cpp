/*
 * Turns an Intent into its line-based text and back, and keeps that text on disk through
 * IntentLog. serialize_intent builds each line with encode and line; parse_intent splits the text
 * on newlines and spaces, decodes each field and hands the field list to read_line, which fills
 * one Intent member per recognised key. IntentLog::write stages the text under a temporary name
 * and renames it over the record. remove unlinks the record, and read_left_over first deletes
 * temporaries a killed write left, then reads whatever record remains. current_ follows each
 * successful write and is cleared by remove.
 */
#include "intent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "crypto.hpp"
#include "faults.hpp"
#include "text.hpp"

namespace tws {

namespace {

constexpr std::string_view kHeader = "tarnwick-setup-intent 1";

// Percent-encodes one field with uppercase hex digits: printable bytes other than space and '%'
// pass, so "a b%" becomes "a%20b%25". The output never holds a space or newline, which keeps the
// splits in parse_intent unambiguous.
std::string encode(std::string_view field) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : field) {
    auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F && c != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses encode and also accepts lowercase hex; a '%' without two hex digits after it makes the
// whole field unreadable. Example: "a%20b" gives "a b", while "a%2" fails because only one digit
// follows.
std::optional<std::string> decode(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    int hi = hex_value(field[i + 1]);
    int lo = hex_value(field[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string file_id_text(const FileId& id) { return hex_digest(file_id_bytes(id)); }

// Needs exactly 48 hex digits, read two per byte in order into 24 bytes for file_id_from_bytes;
// any other length or a non-hex digit gives nothing.
std::optional<FileId> parse_file_id(std::string_view text) {
  if (text.size() != 48) return std::nullopt;
  std::uint8_t bytes[24];
  for (std::size_t i = 0; i < 24; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return file_id_from_bytes(bytes);
}

// A seal without a file id still ends in the colon, and parse_seal reads the empty part after it
// as an absent id.
std::string seal_text(const Seal& seal) {
  return seal.sha256 + ":" + (seal.file_id ? file_id_text(*seal.file_id) : std::string());
}

// Only what recovery compares is kept: the digest and the identity (volume and index come from it).
std::optional<Seal> parse_seal(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !is_lower_hex64(text.substr(0, colon))) return std::nullopt;
  Seal seal;
  seal.sha256 = std::string(text.substr(0, colon));
  // Anything after the colon must be a complete file id, or the whole seal is refused.
  if (colon + 1 < text.size()) {
    auto id = parse_file_id(text.substr(colon + 1));
    if (!id) return std::nullopt;
    seal.file_id = *id;
  }
  return seal;
}

// Keeps empty pieces and always returns at least one: "" gives one empty piece, and "a\n" gives
// "a" and "". parse_intent relies on that trailing empty piece to tell a complete record from one
// that was cut.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find(sep, i);
    if (j == std::string_view::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string line(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (auto f : fields) out += (out.empty() ? "" : " ") + encode(f);
  return out + "\n";
}

Res<std::vector<std::string>> decoded_fields(std::string_view text) {
  std::vector<std::string> fields;
  for (auto raw : split(text, ' ')) {
    auto field = decode(raw);
    if (!field) return fail("bad field encoding");
    fields.push_back(std::move(*field));
  }
  return fields;
}

// One line of the record into `intent`; the reason when it does not read.
std::optional<std::string> read_line(const std::vector<std::string>& f, Intent& intent) {
  // decoded_fields always yields at least one field, so f[0] exists; an empty line has the key ""
  // and is refused below.
  const std::string& key = f[0];
  const std::size_t n = f.size();
  auto flag = [](const std::string& v) -> std::optional<bool> {
    if (v == "0" || v == "1") return v == "1";
    return std::nullopt;
  };
  // Each key is accepted only with its exact field count and valid values. Single-valued keys
  // overwrite an earlier line with the same key, while stage, move and remove lines accumulate in
  // file order.
  if (key == "operation" && n == 2 && (f[1] == "install" || f[1] == "uninstall")) {
    intent.operation = f[1];
  } else if (key == "version" && n == 2) {
    intent.version = f[1];
  } else if (key == "folder" && n == 2) {
    intent.folder = f[1];
  } else if ((key == "had-registration" || key == "created-folder") && n == 2 && flag(f[1])) {
    (key == "had-registration" ? intent.had_registration : intent.created_folder) = *flag(f[1]);
  } else if (key == "manifest" && n == 2 && is_lower_hex64(f[1])) {
    intent.manifest_sha256 = f[1];
  } else if (key == "stage" && n == 2) {
    intent.stages.push_back(f[1]);
  } else if ((key == "maintenance" || key == "remove") && n == 3 && parse_seal(f[2])) {
    IntentFile file{f[1], *parse_seal(f[2])};
    if (key == "maintenance") intent.maintenance = file;
    else intent.removals.push_back(file);
  } else if (key == "move" && n == 5 && parse_seal(f[3]) && flag(f[4])) {
    intent.moves.push_back(IntentMove{f[1], f[2], *parse_seal(f[3]), *flag(f[4])});
  } else if (key == "root" && n == 2 && parse_file_id(f[1])) {
    intent.root = *parse_file_id(f[1]);
  } else {
    return "unexpected line \"" + key + "\"";
  }
  return std::nullopt;
}

// Matches "<record_name>.<something>.tmp", the shape of the temporary names write creates. The
// size check needs at least one character between the dot and ".tmp", so "intent..tmp" does not
// match "intent".
bool is_temp_of(std::string_view entry, std::string_view record_name) {
  return entry.size() > record_name.size() + 5 && entry.substr(0, record_name.size()) == record_name &&
         entry[record_name.size()] == '.' && entry.substr(entry.size() - 4) == ".tmp";
}

}  // namespace

bool same_file(const Seal& a, const Seal& b) { return a.sha256 == b.sha256 && a.file_id == b.file_id; }

// The five fixed lines come first, then optional and repeated ones in a fixed order; manifest,
// maintenance and root appear only when set, and parse_intent leaves them empty when absent.
std::string serialize_intent(const Intent& in) {
  std::string out = std::string(kHeader) + "\n";
  out += line({"operation", in.operation});
  out += line({"version", in.version});
  out += line({"folder", in.folder});
  out += line({"had-registration", in.had_registration ? "1" : "0"});
  out += line({"created-folder", in.created_folder ? "1" : "0"});
  if (!in.manifest_sha256.empty()) out += line({"manifest", in.manifest_sha256});
  for (const auto& s : in.stages) out += line({"stage", s});
  if (in.maintenance) out += line({"maintenance", in.maintenance->path, seal_text(in.maintenance->seal)});
  for (const auto& m : in.moves) out += line({"move", m.from, m.to, seal_text(m.seal), m.discard ? "1" : "0"});
  for (const auto& r : in.removals) out += line({"remove", r.path, seal_text(r.seal)});
  if (in.root) out += line({"root", file_id_text(*in.root)});
  return out;
}

Res<Intent> parse_intent(std::string_view text) {
  auto lines = split(text, '\n');
  // The header must be the first line, and the text must end in a newline; a record without its
  // final newline is refused as cut short.
  if (lines.empty() || lines[0] != kHeader) return fail("unknown intent record header");
  if (!lines.back().empty()) return fail("the intent record is cut short");
  Intent intent;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    auto fields = decoded_fields(lines[i]);
    if (!fields) return fail("line " + std::to_string(i + 1) + ": " + fields.error().text);
    if (auto bad = read_line(*fields, intent)) return fail("line " + std::to_string(i + 1) + ": " + *bad);
  }
  if (intent.operation.empty() || intent.folder.empty()) return fail("the intent record names no operation");
  return intent;
}

Status IntentLog::write(const Intent& intent) {
  const std::string folder = parent_path(path_);
  auto dir = open_install_dir(protected_, folder, true, Disposition::OpenIf, 0700);
  if (!dir) return fail(dir.error());
  auto guid = new_guid_text();
  if (!guid) return fail(guid.error());
  const std::string name = file_name(path_);
  // The fresh text from new_guid_text keeps the temporary name unique, and its shape matches
  // is_temp_of, so read_left_over can delete it after a killed run.
  const std::string temp = name + "." + *guid + ".tmp";
  auto staged = stage_write(protected_, join_path(folder, temp), serialize_intent(intent), 0600);
  if (!staged) return fail(staged.error());
  // Replacing the record is the point of the rename, unlike every other rename of the setup program.
  faults::step();
  if (::renameat(dir->fd.get(), temp.c_str(), dir->fd.get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir->fd.get(), temp.c_str(), 0);
    return fail_errno(err);
  }
  // Flushing the folder makes the rename itself durable; current_ changes only after every step
  // succeeded.
  if (::fsync(dir->fd.get()) != 0) return fail_errno(errno);
  current_ = intent;
  return {};
}

Status IntentLog::remove() {
  auto cp = open_checked_path(protected_, path_, true);
  if (!cp) return fail(cp.error());
  // current_ is cleared before the unlink, so it is empty even when the removal then fails.
  current_ = Intent{};
  // A negative parent descriptor counts as nothing to remove and succeeds.
  if (cp->parent_fd < 0) return {};
  faults::step();
  if (::unlinkat(cp->parent_fd, cp->name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(errno);
  }
  // The folder stays: removing it would be one more change after the record is gone, where a kill would leave
  // the next run nothing to finish and a folder to explain.
  if (::fsync(cp->parent_fd) != 0) return fail_errno(errno);
  return {};
}

Res<std::optional<Intent>> IntentLog::read_left_over() {
  auto cp = open_checked_path(protected_, path_, true);
  if (!cp) return fail(cp.error());
  if (cp->parent_fd < 0) return std::optional<Intent>{};
  // Temporaries go before the record is read; the record only changes by rename, so a temporary is
  // never the current record.
  auto temps = list_names(cp->parent_fd, [&](std::string_view n) { return is_temp_of(n, cp->name); });
  if (!temps) return fail(temps.error());
  for (const auto& t : *temps) {
    faults::step();
    if (::unlinkat(cp->parent_fd, t.c_str(), 0) != 0 && errno != ENOENT) return fail_errno(errno);
  }
  auto sealed = seal_path(protected_, path_);
  if (!sealed) {
    if (sealed.error().not_found()) return std::optional<Intent>{};
    return fail(path_error("read", path_, sealed.error()));
  }
  auto bytes = read_install_metadata(*sealed);
  if (!bytes) return fail(path_error("read", path_, bytes.error()));
  auto intent = parse_intent(*bytes);
  if (!intent) return fail(path_error("read", path_, intent.error()));
  return std::optional<Intent>{std::move(*intent)};
}

}  // namespace tws
