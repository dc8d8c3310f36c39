// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "beaconwatch/capture/capture_source.h"
#include "beaconwatch/capture/link_layer.h"
#include "beaconwatch/program/watch_config.h"

namespace beaconwatch {
namespace {

// CombinationError caps the live interfaces at this count, and the files given with --read
// separately at the same count.
constexpr size_t kMaxInterfaces = 64;  // one bit each in a node's record
// 31536000 seconds. ParseSeconds accepts 31536000 and refuses 31536000.5.
constexpr double kMaxSeconds = 365.0 * 24 * 3600;

// The whole text must be digits in base 10. Input such as "12x" leaves `end` short and is refused,
// as are a sign, a space, "0" and an overflow of size_t. So the result is always 1 to 10000000.
std::optional<size_t> ParseCount(const std::string& text) {
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 10'000'000) return std::nullopt;
  return value;
}

// "--json" of "--json=1": an option that exists, given a value it does not
// take (getopt_long also knows it by any unambiguous abbreviation).
bool TakesNoValue(const std::string& written, const option* options) {
  // "--" alone, or a word without "--", is never an option written long.
  if (written.rfind("--", 0) != 0 || written.size() < 3) return false;
  const std::string name = written.substr(2);
  const option* found = nullptr;
  // Rows are walked in table order, and an exact name decides at once. A prefix that fits a second
  // row counts as ambiguous: "--s" fits "snapshot" and "sort", so it is false.
  for (const option* o = options; o->name != nullptr; ++o) {
    if (name == o->name) return o->has_arg == no_argument;
    if (std::string_view(o->name).substr(0, name.size()) == name) {
      if (found != nullptr) return false;  // ambiguous
      found = o;
    }
  }
  // A unique prefix decides: "--js" finds only "json", which has no_argument, so it is true.
  return found != nullptr && found->has_arg == no_argument;
}

// A capture file given where an interface belongs.
bool LooksLikeFile(const std::string& name) {
  // Any slash makes it a path rather than an interface name.
  if (name.find('/') != std::string::npos) return true;
  for (const char* suffix : {".pcap", ".pcapng", ".cap", ".gz"}) {
    const std::string_view s(suffix);
    // The name must be longer than the suffix, so ".pcap" by itself does not count.
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return true;
  }
  return false;
}

// What a scan of the command line has found so far.
struct Scan {
  // `error` non-empty ends the scan in ParseOptions at the option that set it.
  ParseResult result;
  bool onceZero = false;  // --once 0: to a capture file's end
  bool stop = false;      // --help or --version: the rest goes unread
  Options& options() { return result.options; }
};

// `parsed`, `option`'s `value` read; when it could not be read, the error
// saying what to give instead.
template <class T>
std::optional<T> Valid(Scan& scan, const char* option, const char* value, std::optional<T> parsed, const char* give) {
  // The message is, for example, "invalid --count 'abc': give a count from 1 to 10000000".
  // `parsed` is returned unchanged, so the caller's `if` tests it directly.
  if (!parsed) scan.result.error = std::string("invalid ") + option + " '" + value + "': " + give;
  return parsed;
}

// A name that must not be empty, `missing` the error when it is.
void Named(Scan& scan, std::string& into, const char* value, const char* missing) {
  // The value is stored before the check. `--read=` thus appends an empty entry, but the error set
  // here stops the scan.
  into = value;
  if (into.empty()) scan.result.error = missing;
}

// A count from 1 to 10000000.
template <class Count>
void Counted(Scan& scan, Count& into, const char* option, const char* value) {
  // `into` is left as it was when the count is refused. The template lets fields of different
  // integer types share this.
  if (const auto count = Valid(scan, option, value, ParseCount(value), "give a count from 1 to 10000000")) {
    into = *count;
  }
}

// `what` is the option with the meaning of its seconds: "--forget time".
void Timed(Scan& scan, Micros& into, const char* what, const char* value) {
  // "--once time" and the like name the option and what its seconds mean in the error message.
  if (const auto micros = Valid(scan, what, value, ParseSeconds(value), "give seconds, more than 0")) into = *micros;
}

// 0 (untagged) to 4095.
std::optional<uint16_t> ParseVlan(const std::string& text) {
  unsigned vlan = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), vlan);
  // Digits only: "-1" and "4096" are refused, and 0 stands for untagged frames.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || vlan > 4095) return std::nullopt;
  return static_cast<uint16_t>(vlan);
}

// A, B (either case): the LAN's letter.
std::optional<char> ParseLanLetter(std::string_view text) {
  // Only a single letter is accepted; "AB" or "lanA" gives nullopt.
  if (text == "A" || text == "a") return 'A';
  if (text == "B" || text == "b") return 'B';
  return std::nullopt;
}

// --lan A=NAME[,NAME]...: each name the LAN's, in the order given.
void Lan(Scan& scan, const char* value) {
  const std::string_view text(value);
  const size_t equals = text.find('=');
  // Without '=', the letter is nullopt and Valid reports the whole value as invalid.
  const auto letter = equals == std::string_view::npos ? std::nullopt : ParseLanLetter(text.substr(0, equals));
  // On failure the error is already set, so nothing is appended.
  if (!Valid(scan, "--lan", value, letter, "give A=NAME[,NAME]... or B=NAME[,NAME]...")) return;
  // "A=eth0,eth1": `at` starts at 2, yields "eth0" up to the comma at 6, then `at` is 7. Find
  // gives npos, clamped to 11, which yields "eth1". `at` becomes 12, past the size, and the loop
  // ends.
  size_t at = equals + 1;
  do {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string name(text.substr(at, comma - at));
    // "A=" and a trailing or doubled comma ("A=eth0,") leave an empty name, because the loop runs
    // once more when `at` equals the size.
    if (name.empty()) {
      scan.result.error = std::string("invalid --lan '") + value + "': a name is empty";
      return;
    }
    // Duplicates and conflicting letters are left for LanError, after all options are read.
    scan.options().lans.emplace_back(name, *letter);
    at = comma + 1;
  } while (at <= text.size());
}

// One option of the command line: its long name, its letter (0: none),
// whether it takes a value, and what it does with its value.
struct OptionRow {
  const char* name;
  char letter;
  int hasArg;
  // Captureless lambdas convert to this pointer, so the table below can be constexpr.
  void (*handle)(Scan& scan, const char* value);
};

// Handlers run in command-line order, so a repeated scalar option such as --once or --sort keeps
// its last valid value. A row's index also fixes the value of a letterless option (see
// OptionValue), and the order decides which prefixes TakesNoValue finds first.
constexpr OptionRow kOptions[] = {
    {"read", 'r', required_argument,
     [](Scan& s, const char* v) { Named(s, s.options().readFiles.emplace_back(), v, "--read needs a file name"); }},
    {"json", 'j', no_argument, [](Scan& s, const char*) { s.options().json = true; }},
    {"frames", 0, no_argument, [](Scan& s, const char*) { s.options().frames = true; }},
    {"once", '1', required_argument,
     [](Scan& s, const char* v) {
       // 0: reading a file, its end (as without --once); live it means nothing.
       s.onceZero = std::string(v) == "0";
       // ParseSeconds refuses 0, so "0" is recorded in onceZero instead of being parsed. `once`
       // keeps whatever it had.
       if (!s.onceZero) Timed(s, s.options().once, "--once time", v);
     }},
    {"forget", 0, required_argument,
     [](Scan& s, const char* v) { Timed(s, s.options().table.forgetAfter, "--forget time", v); }},
    {"snapshot", 0, required_argument,
     [](Scan& s, const char* v) { Timed(s, s.options().snapshotEvery, "--snapshot period", v); }},
    {"max-nodes", 0, required_argument,
     [](Scan& s, const char* v) { Counted(s, s.options().table.maxNodes, "--max-nodes", v); }},
    {"help", 'h', no_argument, [](Scan& s, const char*) { s.options().help = s.stop = true; }},
    {"interface", 'i', required_argument, [](Scan& s, const char* v) { s.options().interfaces.emplace_back(v); }},
    {"count", 'c', required_argument, [](Scan& s, const char* v) { Counted(s, s.options().count, "--count", v); }},
    {"write", 'w', required_argument,
     [](Scan& s, const char* v) { Named(s, s.options().writeFile, v, "--write needs a file name"); }},
    {"node", 0, required_argument,
     [](Scan& s, const char* v) {
       // Each valid --node appends, so several nodes can be listed.
       if (const auto mac = Valid(s, "--node", v, ParseMac(v), "give a MAC address as 02:00:5e:00:00:01")) {
         s.options().filter.nodes.push_back(*mac);
       }
     }},
    {"vlan", 0, required_argument,
     [](Scan& s, const char* v) {
       // Each valid --vlan appends, and 0 selects untagged frames.
       if (const auto vlan = Valid(s, "--vlan", v, ParseVlan(v), "give a VLAN id from 0 (untagged) to 4095")) {
         s.options().filter.vlans.push_back(*vlan);
       }
     }},
    {"problems", 0, no_argument, [](Scan& s, const char*) { s.options().view.problemsOnly = true; }},
    {"sort", 0, required_argument,
     [](Scan& s, const char* v) {
       // A refused key leaves the previous sort in place.
       if (const auto key = Valid(s, "--sort", v, ParseSortKey(v), "give mac, type, frames, lost, age or state")) {
         s.options().view.sort = *key;
       }
     }},
    {"version", 0, no_argument, [](Scan& s, const char*) { s.options().version = s.stop = true; }},
    {"config", 0, required_argument,
     [](Scan& s, const char* v) { Named(s, s.options().configFile, v, "--config needs a file name"); }},
    {"check", 0, no_argument, [](Scan& s, const char*) { s.options().check = true; }},
    {"agentx", 0, required_argument,
     [](Scan& s, const char* v) { Named(s, s.options().agentx, v, "--agentx needs the master agent's socket"); }},
    {"lan", 0, required_argument, Lan},
    {"retire", 0, required_argument,
     [](Scan& s, const char* v) {
       // A refused MAC stores nullopt, but the error set by Valid stops the scan before it
       // matters.
       s.options().retire = Valid(s, "--retire", v, ParseMac(v), "give a MAC address as 02:00:5e:00:00:01");
     }},
    {"pair", 0, required_argument,
     [](Scan& s, const char* v) { Named(s, s.options().pair, v, "--pair needs a pair's name"); }},
};

// What getopt_long returns for kOptions[i]: its letter, or a number past every letter.
int OptionValue(size_t i) { return kOptions[i].letter != 0 ? kOptions[i].letter : 256 + static_cast<int>(i); }

// kOptions as getopt_long takes them, ending in a row of zeros.
const option* LongOptions() {
  // Built once on first call. The returned pointer stays valid for the program's life, which
  // getopt_long and TakesNoValue rely on.
  static const std::vector<option> longOptions = [] {
    std::vector<option> all;
    for (size_t i = 0; i < std::size(kOptions); ++i) {
      // "frames" is row 2 and has no letter, so getopt_long returns 258 for it. Values from 256 up
      // can never equal a letter.
      all.push_back({kOptions[i].name, kOptions[i].hasArg, nullptr, OptionValue(i)});
    }
    // getopt_long and TakesNoValue both stop at this all-zero row.
    all.push_back({nullptr, 0, nullptr, 0});
    return all;
  }();
  return longOptions.data();
}

// The letters, each with ':' when it takes a value; the leading ':' has a
// missing value told apart from an unknown option.
const std::string& ShortOptions() {
  // With the rows as listed this yields ":r:j1:hi:c:w:".
  static const std::string letters = [] {
    std::string all = ":";
    for (const OptionRow& row : kOptions) {
      if (row.letter == 0) continue;
      all += row.letter;
      // Only required_argument rows get ':'. No letter row has an optional value.
      if (row.hasArg == required_argument) all += ':';
    }
    return all;
  }();
  return letters;
}

// The row of what getopt_long returned; nullptr for an option it refused.
const OptionRow* RowOf(int c) {
  // '?' and ':' match no row's value, so a refused option gives nullptr.
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    if (OptionValue(i) == c) return &kOptions[i];
  }
  return nullptr;
}

// Why getopt_long refused the option just read: ':' when it lacks its value.
std::string RefusedOptionError(int c, char** argv) {
  // Long options as written, short ones by their letter.
  const std::string written = argv[optind - 1];
  // "--jsn=1" is reported as "--jsn". A refused short option is reported as its letter, from
  // optopt.
  const std::string option = written.rfind("--", 0) == 0 ? written.substr(0, written.find('='))
                             : optopt > 0 && optopt < 128 ? std::string("-") + static_cast<char>(optopt)
                                                          : written;
  // getopt_long returns ':' only because ShortOptions starts with ':'.
  if (c == ':') return "option " + option + " needs a value";
  // getopt_long returns '?' both for an unknown name and for "--json=1". The '=' plus TakesNoValue
  // tells the two apart.
  if (written.find('=') != std::string::npos && TakesNoValue(option, LongOptions())) {
    return "option " + option + " takes no value";
  }
  return "unknown option " + option;
}

// Whether names[i] is among the names before it.
bool NamedBefore(const std::vector<std::string>& names, size_t i) {
  const auto before = names.begin() + static_cast<long>(i);
  // This scans only the names before `i`, so a duplicate is reported at its second mention.
  return std::find(names.begin(), before, names[i]) != before;
}

// What --lan names: each name once; live, only interfaces listened on
// (with -i any, any interface). The first fault, or "".
std::string LanError(const Options& o) {
  // "any" widens the check below to every name.
  const bool any = std::find(o.interfaces.begin(), o.interfaces.end(), "any") != o.interfaces.end();
  for (size_t i = 0; i < o.lans.size(); ++i) {
    const auto& [name, lan] = o.lans[i];
    for (size_t j = 0; j < i; ++j) {
      if (o.lans[j].first != name) continue;
      // Two mentions with different letters conflict. The same letter twice is only a repeat.
      if (o.lans[j].second != lan) return name + " is named for LAN A and for LAN B";
      return name + " is named twice with --lan";
    }
    // With --read, `interfaces` is empty, so names given to --lan are not checked against anything
    // here.
    if (!o.interfaces.empty() && !any &&
        std::find(o.interfaces.begin(), o.interfaces.end(), name) == o.interfaces.end()) {
      return "--lan names " + name + ", which is not listened on";
    }
  }
  return "";
}

// The interfaces and files named, one by one: the first fault, or "".
std::string NameError(const Options& o) {
  for (size_t i = 0; i < o.interfaces.size(); ++i) {
    const std::string& name = o.interfaces[i];
    if (!IsInterfaceName(name)) {
      std::string error = "'" + name + "' is no interface name";
      // A hint when a file path was given where an interface belongs.
      if (LooksLikeFile(name)) error += "; to read a capture file, give --read " + name;
      return error;
    }
    if (NamedBefore(o.interfaces, i)) return "interface " + name + " named twice: its frames would count twice";
    // "eth0 any" and "any eth0" are both refused. "any" alone passes.
    if (name == kAnyInterface && o.interfaces.size() > 1) {
      return "interface any is every interface: name no other beside it";
    }
  }
  for (size_t i = 0; i < o.readFiles.size(); ++i) {
    if (NamedBefore(o.readFiles, i)) return "file " + o.readFiles[i] + " named twice: its frames would count twice";
  }
  return LanError(o);
}

// The options taken together, after the last one: the first fault, or "".
std::string CombinationError(const Options& o, bool onceZero) {
  // --retire returns before every other rule and before NameError, so only the options it forbids
  // are checked.
  if (o.retire) {
    if (!o.configFile.empty() || !o.readFiles.empty() || !o.interfaces.empty()) {
      return "--retire asks the running service: give no --config, interfaces or --read";
    }
    return "";
  }
  if (!o.pair.empty()) return "--pair goes with --retire";
  // --config returns early too: interfaces, files and --lan are then not checked by NameError.
  if (!o.configFile.empty()) {
    if (!o.readFiles.empty() || !o.interfaces.empty() || o.json || o.once != 0 || !o.lans.empty()) {
      return "--config takes its interfaces from the file: give no interfaces, --read, --lan, --json or --once";
    }
    return "";
  }
  if (o.check) return "--check needs --config";
  if (o.readFiles.empty() && o.interfaces.empty()) return "name at least one interface, or a capture file with --read";
  if (!o.readFiles.empty() && !o.interfaces.empty()) return "give either interfaces or --read, not both";
  // --once 0 means the end of a file, so a live capture needs real seconds.
  if (onceZero && o.readFiles.empty()) return "--once 0 is for a capture file (its end); give the seconds to listen";
  if (!o.agentx.empty() && !o.readFiles.empty()) return "--agentx serves live captures, not a file read with --read";
  if (o.frames && !o.json) return "--frames needs --json";
  // The caps run before NameError, so the quadratic duplicate checks there see at most 64 names
  // each.
  if (o.interfaces.size() > kMaxInterfaces) return "at most " + std::to_string(kMaxInterfaces) + " interfaces";
  if (o.readFiles.size() > kMaxInterfaces) return "at most " + std::to_string(kMaxInterfaces) + " files";
  if (!o.captureFilter.empty()) {
    // The expression is checked against Ethernet framing, and the reason for a refusal is passed
    // on in the error.
    const std::string why = PacketFilter::Check(o.captureFilter, kLinkEthernet);
    if (!why.empty()) return "invalid filter '" + o.captureFilter + "': " + why;
  }
  return NameError(o);
}
}  // namespace

bool FrameFilter::Passes(const DecodedFrame& frame) const {
  // An empty node list lets every frame through. Otherwise a frame passes when macA, its source,
  // or its vdan (only when hasVdan) is listed.
  if (!nodes.empty() &&
      std::find(nodes.begin(), nodes.end(), frame.macA) == nodes.end() &&
      std::find(nodes.begin(), nodes.end(), frame.source) == nodes.end() &&
      !(frame.hasVdan && std::find(nodes.begin(), nodes.end(), frame.vdan) != nodes.end())) {
    return false;
  }
  if (!vlans.empty()) {
    // An untagged frame counts as VLAN 0. A tagged frame is judged by the last id in vlanIds.
    const uint16_t vlan = frame.vlanCount == 0 ? 0 : frame.vlanIds[frame.vlanCount - 1];
    if (std::find(vlans.begin(), vlans.end(), vlan) == vlans.end()) return false;
  }
  return true;
}

std::optional<Micros> ParseSeconds(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reads "inf" and "nan", which isfinite refuses. It also reads "1e3", which passes as
  // 1000 seconds.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0 ||
      value > kMaxSeconds) {
    return std::nullopt;
  }
  // "0.5" gives 500000 microseconds.
  const auto micros = static_cast<Micros>(std::llround(value * 1e6));
  // "1e-7" is above 0 but rounds to 0 microseconds, so it is refused here.
  if (micros <= 0) return std::nullopt;
  return micros;
}

char NamedLan(const Options& options, const std::string& name) {
  for (const auto& [named, lan] : options.lans) {
    // The first entry for the name decides. LanError refuses a name given for both A and B.
    if (named == name) return lan;
  }
  return 0;
}

// A string literal, valid for the program's life.
const char* UsageText() {
  return "Usage: BeaconWatch [OPTION]... INTERFACE...\n"
         "       BeaconWatch [OPTION]... --read FILE [--read FILE]... [EXPRESSION]\n"
         "       BeaconWatch [--forget SECONDS] [--max-nodes N] --config FILE [--check]\n"
         "       BeaconWatch --retire MAC [--pair NAME]\n"
         "Shows every node that announces itself with IEC 62439-3 supervision frames:\n"
         "its LANs, how regularly its frames come and whether their numbering is\n"
         "continuous. Listens on the interfaces, or reads pcap or pcapng files.\n"
         "\n"
         "  -i, --interface IFACE  listen on IFACE (as a name after the options); any:\n"
         "                         every interface, each frame with its own\n"
         "  -r, --read FILE        read a capture file, with its own timestamps: pcap or\n"
         "                         pcapng, Ethernet or Linux cooked, gzip-compressed or\n"
         "                         not; - is standard input. Several files (one per\n"
         "                         LAN, or parts of one) are read together in time\n"
         "                         order; an EXPRESSION after the options filters\n"
         "                         their frames as tcpdump's does\n"
         "      --lan L=NAME[,NAME]...\n"
         "                         the interfaces or files NAME are LAN L (A or B);\n"
         "                         else the first named is LAN A, the second B\n"
         "  -c, --count N          end after N supervision frames\n"
         "  -w, --write FILE       keep the supervision frames heard in FILE (pcapng);\n"
         "                         - is standard output (the table then on standard\n"
         "                         error)\n"
         "      --node MAC         only the frames of this node (repeatable)\n"
         "      --vlan ID          only the frames of this VLAN, 0 for untagged\n"
         "                         (repeatable)\n"
         "      --problems         show only the nodes with a problem\n"
         "      --sort KEY         order the nodes by mac, type, frames, lost, age or\n"
         "                         state (mac)\n"
         "      --config FILE      run as a service: the LAN pairs and exporters of FILE\n"
         "                         (/etc/beaconwatch/beaconwatch.conf); SIGHUP re-reads it\n"
         "      --check            with --config: check FILE and end (0: sound, 1: sound\n"
         "                         but names no pair, 2: not sound)\n"
         "  -j, --json             newline-delimited JSON: one object per event and a\n"
         "                         snapshot of the table every few seconds\n"
         "      --frames           with --json: one object per supervision frame too\n"
         "  -1, --once SECONDS     print the table (or the JSON snapshot) once after\n"
         "                         SECONDS, then end (0 with --read: the file's end)\n"
         "      --forget SECONDS   forget a node after SECONDS without a frame (60)\n"
         "      --snapshot SECONDS JSON snapshot period (5)\n"
         "      --max-nodes N      the most nodes kept; the oldest forgotten go first\n"
         "                         (10000)\n"
         "      --agentx SOCKET    serve the table over SNMP (IEC-62439-3-MIB) as an\n"
         "                         AgentX subagent of the master agent at SOCKET\n"
         "                         (snmpd's agentXSocket, e.g. /var/agentx/master)\n"
         "      --retire MAC       the running service forgets the node MAC at once\n"
         "                         (of every pair, or of --pair NAME's): its alerts\n"
         "                         resolve; exit status 0 retired, 1 the service\n"
         "                         cannot be reached, 4 no such node, 5 an expected\n"
         "                         node (take it out of expect first)\n"
         "  -h, --help             show this help and end\n"
         "      --version          show the version and end\n"
         "\n"
         "On a terminal the table is redrawn every second; otherwise it is printed\n"
         "when BeaconWatch ends (SIGINT, SIGTERM, --once, or the end of the file).\n"
         "Exit status: 0, also when the reader of the output has gone (a closed\n"
         "pipe); 1 when an interface or the file cannot be opened (with --config:\n"
         "the metrics endpoint cannot listen); 2 on a bad command line or a\n"
         "configuration file that is not sound; 3 when the output cannot be written\n"
         "(a full disk).\n";
}

ParseResult ParseOptions(int argc, char** argv) {
  Scan scan;
  optind = 0;  // a fresh scan, also when called more than once
  // getopt_long prints nothing itself; RefusedOptionError builds the message instead.
  opterr = 0;
  int c = 0;
  // With GNU getopt's default permuting, words that are not options are moved after optind,
  // wherever they stood.
  while ((c = getopt_long(argc, argv, ShortOptions().c_str(), LongOptions(), nullptr)) != -1) {
    if (const OptionRow* row = RowOf(c)) {
      // Options with no value pass a null optarg, which their handlers ignore.
      row->handle(scan, optarg);
    } else {
      scan.result.error = RefusedOptionError(c, argv);
    }
    // --help and --version end the scan at once, so options after them are never checked. An error
    // ends it at the first faulty option.
    if (scan.stop || !scan.result.error.empty()) return scan.result;
  }
  Options& o = scan.result.options;
  // After --read, the words left are a filter expression (as tcpdump takes
  // one); else they are interfaces.
  for (int i = optind; i < argc; ++i) {
    // The decision depends on whether --read appeared anywhere, since every option has been read
    // by now.
    if (o.readFiles.empty()) {
      o.interfaces.emplace_back(argv[i]);
    } else {
      // "--read a.pcap tcp port 80" gives the filter "tcp port 80".
      o.captureFilter += (o.captureFilter.empty() ? "" : " ") + std::string(argv[i]);
    }
  }
  // This runs for every complete scan. An empty error means the command line is sound.
  scan.result.error = CombinationError(o, scan.onceZero);
  return scan.result;
}

}  // namespace beaconwatch
