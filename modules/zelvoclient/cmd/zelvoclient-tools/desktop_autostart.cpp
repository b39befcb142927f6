// Autostart entries and window-manager starts: whether an XDG autostart entry
// starts its program at login, and which i3 configuration lines start a
// program.
#include "desktop.h"
#include "desktop_text.h"
#include "stdio/sys/files.h"

namespace zelvoclient {
namespace {

// Longer lines end the reading of a desktop entry.
constexpr std::size_t longestEntryLine = 65535;

// An entry that could not be read and a key that is not there both give an empty string, so
// autostart judges an unreadable file like one without keys.
std::string lookup(const std::optional<std::map<std::string, std::string>>& entry,
                   const std::string& key) {
  if (!entry) return {};
  const auto it = entry->find(key);
  return it == entry->end() ? std::string() : it->second;
}

// The names in dir that end in suffix, in byte order; none when dir cannot be
// listed.
std::vector<std::string> namesEndingIn(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> names = stdio::sys::ListNames(dir);
  // Only the name is tested: a directory called dir.conf stays in the list and is dropped later,
  // when i3Starts cannot read it.
  std::erase_if(names, [suffix](const std::string& name) { return !name.ends_with(suffix); });
  return names;
}

// Expects a trimmed line, since the word must stand at its very start. The space is part of the
// match: "exec\tfoo" and "bindsym $mod+t exec foo" are both refused.
bool startsExec(std::string_view t) {
  return t.substr(0, 5) == "exec " || t.substr(0, 12) == "exec_always ";
}

bool namesProgram(std::string_view line, const std::string& word) {
  const auto f = text::Fields(line);
  // Starts at 1 because field 0 is the exec word itself. Any later field may match, so options
  // such as --no-startup-id need no special handling.
  for (std::size_t i = 1; i < f.size(); ++i) {
    std::string_view arg = f[i];
    while (!arg.empty() && (arg.front() == '"' || arg.front() == '\'')) arg.remove_prefix(1);
    while (!arg.empty() && (arg.back() == '"' || arg.back() == '\'')) arg.remove_suffix(1);
    // Compares the whole last path element, so "/opt/x/foo" names foo but not fo.
    if (text::lastElement(arg) == word) return true;
  }
  return false;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Autostart& a) {
  // An ordered_json object keeps the order of insertion, so the order of these assignments is the
  // order of the keys in the answer.
  j = nlohmann::ordered_json::object();
  j["entry"] = a.Entry;
  j["from"] = a.From;
  if (!a.Exec.empty()) j["exec"] = a.Exec;
  j["starts"] = a.Starts;
  if (!a.Because.empty()) j["because"] = a.Because;
}

// Absent only when the file cannot be read; a readable file without the group gives an empty map.
std::optional<std::map<std::string, std::string>> desktopEntry(const std::string& path) {
  auto [content, err] = readBounded(path);
  if (err) return std::nullopt;
  std::map<std::string, std::string> entry;
  bool inGroup = false;
  // rest and line are views into content.Text, so content has to outlive the loop.
  std::string_view rest = content.Text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Measured before trimming, with any carriage return still counted. The keys gathered so far
    // are kept.
    if (line.size() > longestEntryLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::TrimSpace(line);
    if (!line.empty() && line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup || line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    // The first equals sign splits the line, so "Exec=a=b" gives Exec the value "a=b". A line with
    // an empty key is dropped.
    if (eq == 0 || eq == std::string_view::npos) continue;
    entry.insert_or_assign(std::string(text::TrimSpace(line.substr(0, eq))),
                           std::string(text::TrimSpace(line.substr(eq + 1))));
  }
  return entry;
}

Autostart Machine::autostart(const std::string& name) const {
  Autostart a;
  a.Entry = name;
  const std::string account = home({".config", "autostart", name});
  const std::string system = path(text::joinPath({"/etc/xdg/autostart", name}));
  std::optional<std::map<std::string, std::string>> entry;
  // The account's file hides the system's one even when it cannot be read. A dangling link does
  // not exist for this test and falls through to the system's file.
  if (exists(account)) {
    entry = desktopEntry(account);
    a.From = tilde(text::joinPath({Home, ".config/autostart", name}));
  } else if (exists(system)) {
    entry = desktopEntry(system);
    a.From = text::joinPath({"/etc/xdg/autostart", name});
  } else {
    a.Because = "no such entry in ~/.config/autostart or /etc/xdg/autostart";
    return a;
  }
  a.Exec = lookup(entry, "Exec");
  // The order decides which reason is reported: Hidden first, then the GNOME switch, then a
  // missing Exec. Exec itself is reported in each case.
  if (text::EqualFoldASCII(lookup(entry, "Hidden"), "true")) {
    a.Because = "Hidden=true";
  } else if (text::EqualFoldASCII(lookup(entry, "X-GNOME-Autostart-enabled"), "false")) {
    a.Because = "X-GNOME-Autostart-enabled=false";
  } else if (!a.Exec.empty()) {
    a.Starts = true;
  } else {
    a.Because = "the entry has no Exec";
  }
  return a;
}

std::optional<std::vector<std::string>> Machine::i3Starts(const std::string& word) const {
  std::vector<std::string> files = {home({".config", "i3", "config"})};
  const std::string confd = home({".config", "i3", "config.d"});
  for (const auto& name : namesEndingIn(confd, ".conf"))
    files.push_back(std::string(confd).append("/").append(name));

  std::optional<std::vector<std::string>> found;
  for (const auto& file : files) {
    auto [content, err] = readBounded(file);
    if (err) continue;
    std::string_view shown = file;
    // tilde compares with Home, which does not contain Root, so Root has to go first: with Root
    // /r, /r/home/op/x is shown as ~/x.
    if (!Root.empty() && shown.substr(0, Root.size()) == Root) shown.remove_prefix(Root.size());
    const std::string display = tilde(shown);
    std::size_t number = 0;
    for (const auto line : text::split(content.Text, '\n')) {
      // Counts lines before the filter, so the number is the line's place in the file.
      ++number;
      const auto t = text::TrimSpace(line);
      if (!startsExec(t) || !namesProgram(t, word)) continue;
      if (!found) found.emplace();
      found->push_back(display + ":" + std::to_string(number) + ": " + std::string(t));
    }
  }
  return found;
}

}  // namespace zelvoclient
