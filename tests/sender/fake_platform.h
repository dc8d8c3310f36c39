// SPDX-License-Identifier: Apache-2.0
// A recording platform for the sender's unit tests: INI files held in
// memory (parsed by the real store rules), capture devices and adapters as
// the test sets them, every platform call recorded in order, the service
// manager's notifications apart, and a clock the test moves.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/process/console.h"
#include "platform/store/ini_document.h"
#include "platform/text/text_codec.h"

namespace sender_testing {

class FakePlatform : public platform::SenderPlatform {
 public:
  std::wstring directory = L"/beacon";
  std::map<std::wstring, std::string> files;  // path -> raw bytes
  std::map<std::wstring, std::string> unreadable;  // path -> why it cannot be read
  platform::CaptureDeviceList devices;
  bool listingFails = false;
  bool adapterListingFails = false;
  std::vector<platform::Adapter> adapters;
  std::map<uint32_t, platform::MacAddress> arpTable;
  std::map<std::string, std::string> unopenable;  // device name -> error text
  int openErrno = 0;  // errno of a failing open (EPERM: no right to send)
  bool writesFail = false;
  int writeErrno = EROFS;  // errno of a failing write
  std::vector<std::string> calls;
  int claimError = 0;         // what ClaimProfile gives
  std::wstring claimErrorFile;  // when set, only this file's claim gives claimError
  std::vector<std::string> claims;      // the files claimed, in order
  std::string tidyNote;       // what TidyProfile says
  std::vector<std::string> errorLines;  // the lines on standard error
  // What the sender told the service manager, each message with the number
  // of calls recorded before it and the clock's time.
  struct Notification {
    size_t after;
    std::chrono::steady_clock::time_point when;
    std::string state;
  };
  std::vector<Notification> notifications;
  std::chrono::steady_clock::time_point clock{};  // Now(); tests move it on
  struct Sent {
    std::string device;
    std::vector<uint8_t> bytes;
  };
  std::vector<Sent> sent;

  std::wstring CurrentDirectory() override { return directory; }

  std::wstring ReadProfileString(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                                 std::wstring_view defaultValue, size_t capacity) override {
    calls.push_back("read " + Narrow(file) + " [" + Narrow(section) + "] " + Narrow(key));
    auto it = files.find(file);
    std::wstring value(defaultValue);
    if (it != files.end()) value = platform::IniDocument(it->second).Find(section, key).value_or(value);
    if (value.size() > capacity - 1) value.resize(capacity - 1);
    return value;
  }

  platform::ProfileNumber ReadProfileNumber(const std::wstring& file, std::wstring_view section,
                                            std::wstring_view key, int32_t defaultValue) override {
    calls.push_back("read " + Narrow(file) + " [" + Narrow(section) + "] " + Narrow(key));
    if (auto it = files.find(file); it != files.end()) {
      return platform::IniDocument(it->second).FindNumber(section, key, defaultValue);
    }
    platform::ProfileNumber missing;
    missing.value = defaultValue;
    if (auto it = unreadable.find(file); it != unreadable.end()) {
      missing.read = platform::NumberRead::kUnreadable;
      missing.problem = it->second;
    }
    return missing;
  }

  platform::ProfileKeyPlace LocateProfileKey(const std::wstring& file, std::wstring_view section,
                                             std::wstring_view key) override {
    auto it = files.find(file);
    return {Narrow(file), it == files.end() ? 0 : platform::IniDocument(it->second).LineOf(section, key)};
  }

  bool WriteProfileString(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                          std::wstring_view value) override {
    calls.push_back("write " + Narrow(file) + " " + Narrow(value));
    if (writesFail) {
      errno = writeErrno;
      return false;
    }
    platform::IniDocument document(files[file]);
    document.Set(section, key, value);
    files[file] = document.raw();
    return true;
  }

  int ClaimProfile(const std::wstring& file) override {
    claims.push_back(Narrow(file));
    return claimErrorFile.empty() || file == claimErrorFile ? claimError : 0;
  }
  std::string TidyProfile(const std::wstring&, std::wstring_view, std::wstring_view) override { return tidyNote; }
  void ErrorLine(const std::string& line) override { errorLines.push_back(line); }

  bool ListCaptureDevices(platform::CaptureDeviceList& out, std::string& error) override {
    calls.push_back("list devices");
    if (listingFails) {
      error = "socket: Operation not permitted";
      return false;
    }
    out = devices;
    return true;
  }

  platform::CaptureHandle* OpenCapture(const std::string& name, std::string& error) override {
    calls.push_back("open " + name);
    if (auto it = unopenable.find(name); it != unopenable.end()) {
      error = it->second;
      errno = openErrno;
      return nullptr;
    }
    openDevice_ = name;
    return reinterpret_cast<platform::CaptureHandle*>(&openDevice_);
  }

  int SendPacket(platform::CaptureHandle* handle, const uint8_t* data, size_t length) override {
    calls.push_back("send " + std::to_string(length));
    sent.push_back({*reinterpret_cast<std::string*>(handle), std::vector<uint8_t>(data, data + length)});
    return 0;
  }

  void CloseCapture(platform::CaptureHandle*) override { calls.push_back("close"); }

  bool ListAdapters(std::vector<platform::Adapter>& out, std::string& error) override {
    calls.push_back("list adapters");
    if (adapterListingFails) {
      error = "netlink socket: Permission denied";
      return false;
    }
    out = adapters;
    return true;
  }

  bool ResolveHardwareAddress(uint32_t ip, platform::MacAddress& mac) override {
    calls.push_back("arp");
    auto it = arpTable.find(ip);
    if (it == arpTable.end()) return false;
    mac = it->second;
    return true;
  }

  void Pause(unsigned milliseconds) override { calls.push_back("pause " + std::to_string(milliseconds)); }

  std::chrono::steady_clock::time_point Now() override { return clock; }

  void NotifyServiceManager(const std::string& state) override {
    notifications.push_back({calls.size(), clock, state});
  }

  static std::string Narrow(std::wstring_view text) { return platform::WideToUtf8(text); }

 private:
  std::string openDevice_;
};

struct StopCycle {};

// The recording platform with a fake pause: it runs a hook after every pass
// and ends the otherwise endless cycle after a given number of passes.
class CyclePlatform : public FakePlatform {
 public:
  int passesLeft = -1;
  std::function<void()> afterPass;
  void Pause(unsigned ms) override {
    FakePlatform::Pause(ms);
    if (afterPass) afterPass();
    if (--passesLeft == 0) throw StopCycle{};
  }
};

// Captures what a Console writes.
// The console's standard output and standard error, each in memory; with
// `journal`, both stand for streams of the journal.
class CapturedConsole {
 public:
  explicit CapturedConsole(bool journal = false)
      : file_(open_memstream(&buffer_, &size_)),
        errFile_(open_memstream(&errBuffer_, &errSize_)),
        console_(file_, errFile_, journal, journal) {}
  ~CapturedConsole() {
    fclose(file_);
    free(buffer_);
    fclose(errFile_);
    free(errBuffer_);
  }
  platform::Console& console() { return console_; }
  std::string text() {
    fflush(file_);
    return std::string(buffer_, size_);
  }
  std::string errText() {
    fflush(errFile_);
    return std::string(errBuffer_, errSize_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
  char* errBuffer_ = nullptr;
  size_t errSize_ = 0;
  FILE* errFile_;
  platform::Console console_;
};

}  // namespace sender_testing
