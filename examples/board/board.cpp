// board_cpp.cgi: the message board of board.c, written with the C++ face
// of the library. Same pages (board.tpl), same store, same settings; the
// one binary answers as a CGI program or, started by a FastCGI server or
// spawn-fcgi, request after request.
//
//   GET  board_cpp.cgi               the form and the messages, newest first
//   POST board_cpp.cgi               stores a message and its attachments,
//                                    remembers the poster's name in a cookie
//                                    and redirects back to the board
//   GET  board_cpp.cgi/file?m=ID&f=N attachment N of message ID, as a download
//
// Settings come from the request's environment (the web server's
// configuration): BOARD_DATA_DIR, the data directory (default chosen at
// build time); BOARD_TEMPLATES, the directory of board.tpl;
// BOARD_MAX_ATTACHMENT, the largest attachment in bytes (default 1 MiB);
// BOARD_SECRET_FILE, the key that signs the form's cookie (default
// DATA/secret.key; make it with head -c 32 /dev/urandom, mode 600).
//
// A post must come from the board's own page: the library refuses one
// that another site's page makes (csrf_check), and the form carries the
// token that a browser without the headers that say so posts back.
//
// One directory per message, named by an eight-digit number:
//   meta   "time T", "name NAME" and one "file N SIZE TYPE NAME" line per
//          attachment
//   text   the message as posted
//   0, 1.. the attachments, under names the board chooses; the name the
//          browser sent is only shown and offered as the download's name
// A message becomes visible when its meta file is renamed into place, so a
// reader never sees half of one. Uploads wait in DATA/tmp while the request
// runs; the library removes them when the request ends.
//
// As FastCGI, the process keeps the list of messages and the meta and text
// files of those the list page showed, for the next page, and uses what it
// kept while one stat says it has not changed (StoreCache below); a
// message that is added, changed, replaced or removed shows as it is on
// the next page.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cgi/cgi.hpp"
#include "cgi/date.h"

#define KERR_SOURCE "board"

#ifndef BOARD_DEFAULT_DATA_DIR
#define BOARD_DEFAULT_DATA_DIR "board-data"
#endif
#ifndef BOARD_DEFAULT_TEMPLATES
#define BOARD_DEFAULT_TEMPLATES "."
#endif

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxName = 80;         // bytes of a poster's name
constexpr size_t kMaxText = 10000;      // bytes of a message
constexpr int kMaxAttachments = 3;      // the form's file inputs
constexpr size_t kMaxFileName = 200;    // bytes of an attachment's shown name
constexpr int kShownMessages = 50;      // newest messages on the page
constexpr int kMaxField = 65536;        // bytes of a form field (the library's limit)
constexpr int kMaxParts = 16;           // parts of a post: the form has five
constexpr size_t kMaxDir = 1024;        // bytes of the data and template directories
constexpr size_t kMaxKept = kMaxText;   // bytes of a file a FastCGI process keeps

// Errors of the board itself, as the library's: the handler answers them
// all the same way.
[[noreturn]] void raise(int type, const std::string &message) {
  throw kel::Error(KERR_RAISE(type, "%s", message.c_str()));
}
[[noreturn]] void raise_errno(int type, const std::string &message) {
  throw kel::Error(KERR_RAISE_ERRNO(type, "%s", message.c_str()));
}

class StoreCache;

struct Settings {
  StoreCache *kept = nullptr;  // what the process keeps of the store
  std::string data_dir;
  std::string templates;
  std::string secret_file;
  long max_attachment = 0;
};

// The variable, or dflt when it is unset or empty.
std::string setting(const char *name, const char *dflt) {
  char *value = nullptr;
  kel::check(cgiwrap_getenv(name, &value));
  std::unique_ptr<char, decltype(&std::free)> owned(value, &std::free);
  return value && *value ? std::string(value) : std::string(dflt);
}

Settings load_settings(StoreCache &kept) {
  Settings s;
  s.kept = &kept;
  s.data_dir = setting("BOARD_DATA_DIR", BOARD_DEFAULT_DATA_DIR);
  s.templates = setting("BOARD_TEMPLATES", BOARD_DEFAULT_TEMPLATES);
  if (s.data_dir.size() > kMaxDir || s.templates.size() > kMaxDir)
    raise(KERR_ASSERT, "BOARD_DATA_DIR and BOARD_TEMPLATES may hold at most " +
                           std::to_string(kMaxDir) + " bytes");
  s.secret_file = setting("BOARD_SECRET_FILE", (s.data_dir + "/secret.key").c_str());
  std::string limit = setting("BOARD_MAX_ATTACHMENT", "1048576");
  s.max_attachment = std::strtol(limit.c_str(), nullptr, 10);
  if (s.max_attachment <= 0)
    raise(KERR_ASSERT, "BOARD_MAX_ATTACHMENT must be a positive number, not " + limit);
  return s;
}

// Directories of the board are the owner's alone.
void make_dir(const std::string &path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    raise_errno(KERR_SYSTEM, "Unable to create directory " + path);
}

// "1.5 MB", "12.0 KB", "300 bytes".
std::string size_text(long size) {
  char buf[32];
  if (size >= 1048576)
    std::snprintf(buf, sizeof buf, "%.1f MB", size / 1048576.0);
  else if (size >= 1024)
    std::snprintf(buf, sizeof buf, "%.1f KB", size / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%ld byte%s", size, size == 1 ? "" : "s");
  return buf;
}

// Control characters (line ends and tabs included) become spaces, so the
// text fits on one line of a meta file.
void flatten(std::string &text) {
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
}

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string &text, size_t max) {
  if (text.size() <= max) return;
  while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xc0) == 0x80) max--;
  text.resize(max);
}

std::string strip(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool all_digits(std::string_view text, size_t max) {
  return !text.empty() && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An attachment keeps its type only when the type is one a browser shows
// without running anything: HTML, SVG and the XML types could carry
// script that runs on the board's own origin, so they, and every type not
// listed here, are stored and served as application/octet-stream. The
// type is compared without letter case and without parameters.
std::string_view safe_type(std::optional<std::string_view> type) {
  constexpr std::string_view kSafe[] = {
      "text/plain", "text/csv",  "image/png",       "image/jpeg",      "image/gif",  "image/webp",
      "application/pdf", "application/zip", "audio/mpeg", "audio/ogg", "video/mp4", "video/webm",
  };
  constexpr std::string_view kFallback = "application/octet-stream";
  if (!type) return kFallback;
  std::string_view t = type->substr(0, type->find_first_of("; \t"));
  for (std::string_view safe : kSafe)
    if (std::equal(t.begin(), t.end(), safe.begin(), safe.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return safe;
  return kFallback;
}

// The name to show for an upload: what follows the last "/" or "\" of the
// name the browser sent (some send a whole path), on one line, at most
// kMaxFileName bytes; "attachment" when nothing is left. It is only ever
// shown and offered as a download name, never used as a path.
std::string shown_file_name(std::string_view sent) {
  size_t cut = sent.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? sent : sent.substr(cut + 1));
  flatten(name);
  cut_utf8(name, kMaxFileName);
  name = strip(name);
  return name.empty() ? "attachment" : name;
}

// Browsers send a textarea's line ends as CR LF; the board keeps LF.
void to_lf(std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  text = std::move(out);
}

// ---- The store ----

// The data directory, open while a page is made: the message files are
// opened relative to it, so that each open walks the two names below it
// rather than the whole path again. A directory that does not exist (yet)
// holds no messages.
class DataDir {
 public:
  explicit DataDir(const std::string &path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0 && errno != ENOENT) raise_errno(KERR_IO, "Unable to list " + path);
  }
  ~DataDir() {
    if (dir_)
      ::closedir(dir_);  // and fd_ with it
    else if (fd_ >= 0)
      ::close(fd_);
  }
  DataDir(const DataDir &) = delete;
  DataDir &operator=(const DataDir &) = delete;

  const std::string &path() const { return path_; }
  int fd() const { return fd_; }

  // The message directories' names, oldest first (they sort by number).
  std::vector<std::string> messages() {
    std::vector<std::string> ids;
    if (fd_ < 0) return ids;
    if (dir_)
      ::rewinddir(dir_);
    else if (!(dir_ = ::fdopendir(fd_)))
      raise_errno(KERR_IO, "Unable to list " + path_);
    errno = 0;
    while (const dirent *entry = ::readdir(dir_)) {
      std::string_view name = entry->d_name;
      if (name.size() == 8 && all_digits(name, 8)) ids.emplace_back(name);
    }
    if (errno != 0) raise_errno(KERR_IO, "Unable to list " + path_);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  std::string path_;
  int fd_;
  DIR *dir_ = nullptr;  // made when the directory is listed
};

// Closes a file descriptor however the function that holds it returns.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file name, relative to the directory at (or AT_FDCWD), at most
// max bytes; path names it in errors. Nothing when missing_ok and the file
// does not exist. A regular file is read in one call sized by its length:
// a read that returns less than it asked for has reached the end. *read_st,
// when given, is the status of the file as opened (all zero when fstat
// failed).
std::optional<std::string> read_file(int at, const char *name, const std::string &path, long max,
                                     bool missing_ok = false, struct stat *read_st = nullptr) {
  OpenFile fd(::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (missing_ok && errno == ENOENT) return std::nullopt;
    raise_errno(KERR_IO, "Unable to open " + path);
  }
  auto too_large = [&] { return path + " is larger than " + std::to_string(max) + " bytes"; };
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) st = {};
  const bool regular = S_ISREG(st.st_mode);
  size_t want = 8192;
  if (regular) {
    if (st.st_size > max) raise(KERR_IO, too_large());
    want = static_cast<size_t>(st.st_size) + 1;
  }
  std::string bytes;
  size_t len = 0;
  for (;;) {
    bytes.resize(len + want);
    ssize_t n = ::read(fd.get(), bytes.data() + len, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_errno(KERR_IO, "Unable to read " + path);
    len += static_cast<size_t>(n);
    if (len > static_cast<size_t>(max)) raise(KERR_IO, too_large());
    if (n == 0 || (regular && static_cast<size_t>(n) < want)) break;
    // A file that grew since fstat, or one of no known length: read on.
    want = 8192;
  }
  bytes.resize(len);
  if (read_st) *read_st = st;
  return bytes;
}

std::string read_file(const std::string &path, long max) {
  return *read_file(AT_FDCWD, path.c_str(), path, max);
}

// What a FastCGI process keeps of the store from one list page to the
// next: the list of the data directory's messages, and the bytes of the
// meta and text files the page read. What is kept serves while the file
// or directory at its name has the identity (st_dev, st_ino),
// modification time and size it had when read, which one stat tells (a
// directory's time changes when an entry is made, removed or renamed in
// it); on any change, or when it is gone, it is read again (or found
// missing) as the first time. Nothing modified in the last two seconds is
// kept (a change within one tick of the clock would look like none), nor
// a file over kMaxKept bytes. Each page forgets the files the page before
// it did not read, so what is kept is at most the files of the
// kShownMessages messages of one page. A plain CGI process makes one page:
// it reads everything once and never looks at what it kept.
class StoreCache {
 public:
  // Begins a page: the files the last one did not read go.
  void begin_page() {
    std::erase_if(files_, [this](const auto &entry) { return entry.second.page != page_; });
    page_++;
  }

  // The message directories of dir, as DataDir::messages lists them.
  const std::vector<std::string> &messages(DataDir &dir) {
    struct stat st;
    if (listing_.kept && listing_.path == dir.path() && ::fstat(dir.fd(), &st) == 0 &&
        listing_.stamp.same_as(st))
      return listing_.ids;
    listing_.kept = false;
    // The stamp is taken before the listing: a change between the two
    // makes the next page list again.
    const bool stamped = ::fstat(dir.fd(), &st) == 0;
    listing_.ids = dir.messages();
    if (stamped && Stamp::settled(st)) {
      listing_.path = dir.path();
      listing_.stamp = Stamp(st);
      listing_.kept = true;
    }
    return listing_.ids;
  }

  // The file name below dir as read_file reads it, with the same limit
  // and errors, or the bytes kept of it.
  std::optional<std::string> read(const DataDir &dir, const std::string &name, long max,
                                  bool missing_ok = false) {
    std::string path = dir.path() + "/" + name;
    struct stat st;
    if (auto found = files_.find(path); found != files_.end()) {
      if (::fstatat(dir.fd(), name.c_str(), &st, 0) == 0 && found->second.stamp.same_as(st)) {
        found->second.page = page_;
        return found->second.bytes;
      }
      files_.erase(found);
    }
    std::optional<std::string> bytes = read_file(dir.fd(), name.c_str(), path, max, missing_ok, &st);
    if (bytes && static_cast<off_t>(bytes->size()) == st.st_size && bytes->size() <= kMaxKept &&
        Stamp::settled(st))
      files_.insert_or_assign(std::move(path), File{Stamp(st), *bytes, page_});
    return bytes;
  }

 private:
  // What tells a file or directory from its next version.
  struct Stamp {
    Stamp() = default;
    explicit Stamp(const struct stat &st)
        : type(st.st_mode & S_IFMT), dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim) {}
    bool same_as(const struct stat &st) const {
      return (st.st_mode & S_IFMT) == type && st.st_dev == dev && st.st_ino == ino &&
             st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
             st.st_mtim.tv_nsec == mtime.tv_nsec;
    }
    // Whether st was last modified safely in the past, and a regular file
    // or a directory.
    static bool settled(const struct stat &st) {
      timespec now;
      return (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
             ::clock_gettime(CLOCK_REALTIME, &now) == 0 && st.st_mtim.tv_sec < now.tv_sec - 1;
    }

    mode_t type = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {};
  };
  struct File {
    Stamp stamp;
    std::string bytes;
    unsigned long page;  // the last page that read it
  };
  struct Listing {
    bool kept = false;
    std::string path;
    Stamp stamp;
    std::vector<std::string> ids;
  };

  Listing listing_;
  std::unordered_map<std::string, File> files_;
  unsigned long page_ = 0;
};

// Writes bytes to a new file at path.
void write_file(const std::string &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) raise_errno(KERR_IO, "Unable to write " + path);
}

// Copies an upload to a new file at path.
void write_file(const std::string &path, const kel::Upload &upload) {
  std::ofstream out(path, std::ios::binary);
  kel::UploadStream in = upload.stream();
  // An empty upload copies no character, which marks the stream failed.
  if (out && in.peek() != std::char_traits<char>::eof()) out << in.rdbuf();
  if (in.bad()) raise(KERR_IO, "Unable to read upload " + upload.field());
  if (out) out.close();
  if (!out) raise_errno(KERR_IO, "Unable to write " + path);
}

// The white space that separates the fields of a meta file's line.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  return text;
}

// A number at the start of text, after blanks, with an optional sign;
// text is left after it. False when there is no number or it does not fit.
template <typename Int>
bool take_number(std::string_view &text, Int &out) {
  text = skip_blanks(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

// One attachment's line of a meta file, after "file ": "N SIZE TYPE NAME";
// a line that does not fit the form, or names an input the form does not
// have, is passed over.
void load_file_line(kel::Node &node, std::string_view line) {
  int index = -1;
  long size = 0;
  if (!take_number(line, index) || !take_number(line, size) || index < 0 || index >= kMaxAttachments)
    return;
  line = skip_blanks(line);
  size_t end = 0;
  while (end < line.size() && !blank(line[end])) end++;
  if (end == 0) return;
  std::string_view type = line.substr(0, end);
  std::string_view name = skip_blanks(line.substr(end));
  std::string key = "Files." + std::to_string(index);
  node.set(key + ".Name", name);
  kel::Node file = node.at(key);
  file.set("Type", safe_type(type));
  file.set("Bytes", static_cast<int>(size));
  file.set("Size", size_text(size));
}

// Reads the meta file of message id into the tree at prefix: Name, Time
// and Files.N.{Name,Type,Bytes,Size}; through kept when given. The node at
// prefix, or a missing one for a message that has no meta file (yet).
kel::Node load_meta(DataDir &dir, StoreCache *kept, kel::Request &req, const std::string &id,
                    const std::string &prefix) {
  constexpr long kAnySize = std::numeric_limits<long>::max();
  std::string name = id + "/meta";
  std::optional<std::string> meta =
      kept ? kept->read(dir, name, kAnySize, true)
           : read_file(dir.fd(), name.c_str(), dir.path() + "/" + name, kAnySize, true);
  if (!meta) return {};
  req.set(prefix, id);
  kel::Node node = req.node(prefix);
  std::string_view rest = *meta;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view text = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (text.starts_with("time "))
      node.set("Time", text.substr(5));
    else if (text.starts_with("name "))
      node.set("Name", text.substr(5));
    else if (text.starts_with("file "))
      load_file_line(node, text.substr(5));
  }
  return node;
}

// Board.Messages.ID.{Name,Text,Date.*,Files.*} for the newest messages, in
// the tree's child order newest first.
void load_board(const Settings &s, kel::Request &req) {
  DataDir dir(s.data_dir);
  const std::vector<std::string> &ids = s.kept->messages(dir);
  s.kept->begin_page();
  int shown = 0;
  for (auto id = ids.rbegin(); id != ids.rend() && shown < kShownMessages; ++id) {
    kel::Node node = load_meta(dir, s.kept, req, *id, "Board.Messages." + *id);
    if (!node) continue;
    node.set("Text", *s.kept->read(dir, *id + "/text", kMaxText));
    long long time = std::strtoll(std::string(node.value("Time").value_or("0")).c_str(), nullptr, 10);
    kel::check(export_date_time_t(node.raw(), "Date", nullptr, static_cast<time_t>(time)));
    shown++;
  }
}

// Creates the directory of a new message, numbered one above the highest
// present; two posts at the same moment get different numbers because
// mkdir fails for the one that comes second.
std::string new_message_dir(const Settings &s) {
  std::vector<std::string> ids = DataDir(s.data_dir).messages();
  long next = ids.empty() ? 1 : std::strtol(ids.back().c_str(), nullptr, 10) + 1;
  for (int tries = 0; tries < 100 && next <= 99999999; tries++, next++) {
    char name[24];
    std::snprintf(name, sizeof name, "%08ld", next);
    std::string dir = s.data_dir + "/" + name;
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) raise_errno(KERR_SYSTEM, "Unable to create " + dir);
  }
  raise(KERR_SYSTEM, "No free message number in " + s.data_dir);
}

// ---- Pages ----

// Renders the board, with a problem shown above the form when one is
// given; status is the response status ("400 Bad Request") or empty.
void show_board(kel::Request &req, const Settings &s, std::string_view status = {},
                std::string_view problem = {}) {
  req.set("cgiout.charset", "utf-8");
  if (!status.empty()) req.set("cgiout.Status", status);
  if (!problem.empty()) req.set("Page.Problem", problem);
  req.set("Page.MaxAttachment", size_text(s.max_attachment));
  // The token goes into the form; its cookie goes out with the page.
  req.set("Page.Token", req.csrf_token());
  // The name field: what was just posted, else the name remembered in the
  // cookie (URL-escaped when it was set).
  if (!req.value("Page.Name")) {
    if (auto remembered = req.cookie("board_name")) {
      std::string name(*remembered);
      name.resize(std::strlen(cgi_url_unescape(name.data())));
      req.set("Page.Name", name);
    }
  }
  load_board(s, req);
  req.display(s.templates + "/board.tpl");
}

// One attachment of the form, and the name to show for it.
struct Attachment {
  kel::Upload upload;
  long size;
  std::string name;
  std::string type;
};

// What is wrong with a post: the status and the text shown above the form.
struct Problem {
  std::string status;
  std::string text;
};

// The form's attachments (the file inputs "attachment.0" to
// "attachment.2"), skipping inputs left empty; a problem when there are
// too many or one is too large.
std::optional<Problem> collect_uploads(kel::Request &req, const Settings &s,
                                       std::vector<Attachment> &out) {
  for (kel::Node child : req.children("Query.attachment")) {
    std::optional<std::string_view> sent = child.value();
    std::optional<kel::Upload> upload = req.upload("attachment." + std::string(child.name()));
    if (!upload || !upload->file() || !sent || sent->empty()) continue;  // a file input left empty
    if (out.size() == kMaxAttachments)
      return Problem{"400 Bad Request",
                     "A message can carry at most " + std::to_string(kMaxAttachments) + " attachments."};
    long long size = upload->size();
    if (size < 0) raise_errno(KERR_IO, "Unable to measure upload " + upload->field());
    std::string name = shown_file_name(*sent);
    if (size > s.max_attachment)
      return Problem{"413 Content Too Large", "The attachment \"" + name + "\" is larger than " +
                                                  size_text(s.max_attachment) + "; nothing was posted."};
    out.push_back({*upload, static_cast<long>(size), std::move(name),
                   std::string(safe_type(child.value("Type")))});
  }
  return std::nullopt;
}

// Writes the message's files and, last, its meta file.
void store_message(const std::string &dir, const std::string &name, const std::string &text,
                   const std::vector<Attachment> &attachments) {
  write_file(dir + "/text", text);
  std::string meta = "time " + std::to_string(static_cast<long long>(std::time(nullptr))) +
                     "\nname " + name + "\n";
  for (size_t i = 0; i < attachments.size(); i++) {
    const Attachment &a = attachments[i];
    write_file(dir + "/" + std::to_string(i), a.upload);
    meta += "file " + std::to_string(i) + " " + std::to_string(a.size) + " " + a.type + " " + a.name + "\n";
  }
  write_file(dir + "/meta.tmp", meta);
  if (std::rename((dir + "/meta.tmp").c_str(), (dir + "/meta").c_str()) != 0)
    raise_errno(KERR_IO, "Unable to rename " + dir + "/meta.tmp");
}

// Stores the message, remembers the name and sends the browser back to
// the board; a form with a problem gets the board again, with the problem
// shown and what was typed kept.
void post_message(kel::Request &req, const Settings &s) {
  std::string script(req.cgi("ScriptName").value_or("/"));
  std::string who = strip(req.query("name").value_or(""));
  std::string what = strip(req.query("text").value_or(""));
  flatten(who);
  to_lf(what);
  req.set("Page.Name", who);
  req.set("Page.Text", what);

  std::vector<Attachment> attachments;
  std::optional<Problem> problem;
  if (what.empty())
    problem = Problem{"400 Bad Request", "The message is empty: write something before posting."};
  else if (what.size() > kMaxText)
    problem = Problem{"400 Bad Request", "The message is longer than " + std::to_string(kMaxText) + " bytes."};
  else if (who.size() > kMaxName)
    problem = Problem{"400 Bad Request", "The name is longer than " + std::to_string(kMaxName) + " bytes."};
  else
    problem = collect_uploads(req, s, attachments);
  if (problem) return show_board(req, s, problem->status, problem->text);

  std::string dir = new_message_dir(s);
  try {
    store_message(dir, who.empty() ? "Anonymous" : who, what, attachments);
  } catch (const kel::Error &) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);  // nothing half-written stays behind
    throw;
  }
  // The cookie line goes out before the redirect's header block. The name
  // is kept for a year, for this program only, out of reach of scripts and
  // of other sites' forms.
  if (!who.empty()) {
    kel::CookieOptions options;
    options.path = script;
    options.max_age = 365 * 24 * 3600;
    options.http_only = true;
    options.same_site = kel::SameSite::Lax;
    req.set_cookie("board_name", kel::url_escape(who), options);
  }
  // 303: the browser follows with a GET, so reloading the board does not
  // post the message again.
  req.redirect(script, 303);
}

// A download name for Content-Disposition (RFC 6266): a quoted ASCII
// fallback in which every byte that is not printable ASCII, and every
// quote and backslash, is "_", and the exact name in the filename*
// parameter, percent-encoded as UTF-8 (RFC 8187).
std::string disposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "Content-Disposition: attachment; filename=\"";
  for (unsigned char c : name) out += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : char(c);
  out += "\"; filename*=UTF-8''";
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// GET board_cpp.cgi/file?m=ID&f=N: the stored bytes, with the type the
// browser gave at upload time, as a download.
void send_attachment(kel::Request &req, const Settings &s) {
  std::string_view m = req.query("m").value_or("");
  std::string_view f = req.query("f").value_or("");
  // The numbers only ever index the store; anything else is not found.
  kel::Node file;
  std::string id;
  int index = 0;
  if (all_digits(m, 8) && all_digits(f, 2)) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08ld", std::strtol(std::string(m).c_str(), nullptr, 10));
    id = buf;
    std::from_chars(f.data(), f.data() + f.size(), index);
    DataDir dir(s.data_dir);
    // Read as it is, not through what the process keeps: a download is
    // not a list page, which is what bounds the kept files.
    if (kel::Node meta = load_meta(dir, nullptr, req, id, "Download"))
      file = meta.at("Files." + std::to_string(index));
  }
  if (!file) return show_board(req, s, "404 Not Found", "There is no such attachment.");

  std::string body = read_file(s.data_dir + "/" + id + "/" + std::to_string(index),
                               file.int_value("Bytes", 0));
  // The bytes go out as stored: no footer, no white-space stripping, no
  // compression, whatever the type.
  req.set("Config.TimeFooter", 0);
  req.set("Config.WhiteSpaceStrip", 0);
  req.set("Config.CompressionEnabled", 0);
  req.set("cgiout.ContentType", file.value("Type").value_or("application/octet-stream"));
  req.set("cgiout.other.disposition", disposition(file.value("Name").value_or("attachment")));
  req.set("cgiout.other.nosniff", "X-Content-Type-Options: nosniff");
  req.set("cgiout.other.length", "Content-Length: " + std::to_string(body.size()));
  req.output(body);
}

// The configuration goes into the request's tree before its body is read:
// uploads land in the data directory's tmp/, a form's fields and parts are
// held to what the form needs, pages are compressed for browsers that
// accept it and are never cached.
void configure(kel::Request &req, const Settings &s) {
  make_dir(s.data_dir);
  make_dir(s.data_dir + "/tmp");
  req.set("Config.Upload.TmpDir", s.data_dir + "/tmp");
  req.set("Config.CompressionEnabled", 1);
  req.set("Config.NoCache", 1);
  req.set("Config.Upload.MaxFieldSize", kMaxField);
  req.set("Config.Upload.MaxParts", kMaxParts);
  req.set("Config.SecretFile", s.secret_file);
}

void handle(kel::Request &req, StoreCache &kept) {
  Settings s = load_settings(kept);
  configure(req, s);
  // A post larger than the form can carry is refused before its body is
  // read into upload files; the library drains it before the page goes
  // out, so that the browser sees the page.
  long long length = std::strtoll(std::string(req.cgi("ContentLength").value_or("0")).c_str(), nullptr, 10);
  if (length > static_cast<long long>(kMaxAttachments) * s.max_attachment + 2 * kMaxField)
    return show_board(req, s, "413 Content Too Large",
                      "The post is too large: attachments may hold " + size_text(s.max_attachment) +
                          " each; nothing was posted.");
  req.parse();
  std::string_view path = req.cgi("PathInfo").value_or("");
  if (path == "/file")
    send_attachment(req, s);
  else if (!path.empty() && path != "/")
    show_board(req, s, "404 Not Found", "There is no such page.");
  else if (req.cgi("RequestMethod").value_or("GET") == "POST") {
    // A post from another site's page is refused (403, by the loop)
    // before anything of it is looked at.
    req.csrf_check();
    post_message(req, s);
  }
  else
    show_board(req, s);
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  // What handle throws goes to the server's error log through the loop,
  // and the browser gets the page of cgi_error_response, without the trace.
  StoreCache kept;
  return kel::serve(argc, argv, envp, [&kept](kel::Request &req) { handle(req, kept); });
}
