// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/service_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Priority;

// A file that stands for the journal's stream when JOURNAL_STREAM names it.
class ServiceLogTest : public ::testing::Test {
 protected:
  // The fixture keeps the caller's JOURNAL_STREAM so that TearDown can put it back. A temporary
  // file stands in for the stream that the variable names.
  void SetUp() override {
    const char* saved = getenv("JOURNAL_STREAM");
    if (saved != nullptr) saved_ = saved;
    file_ = tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  // If no JOURNAL_STREAM was saved, the variable is removed, so the settings of one test do not
  // reach the next.
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("JOURNAL_STREAM");
    } else {
      setenv("JOURNAL_STREAM", saved_.c_str(), 1);
    }
    if (file_ != nullptr) fclose(file_);
  }

  // Sets JOURNAL_STREAM to "device:inode" of the temporary file. When journal is false, the inode
  // is raised by one, so the value names a stream on the same device that is not this file.
  void NameAsJournal(bool journal) {
    struct stat status {};
    ASSERT_EQ(fstat(fileno(file_), &status), 0);
    // Another inode of the same device: a stream, but not this one.
    const auto inode = static_cast<unsigned long long>(status.st_ino) + (journal ? 0 : 1);
    const std::string value = std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
                              std::to_string(inode);
    setenv("JOURNAL_STREAM", value.c_str(), 1);
  }

  // Gathers the variadic arguments into a va_list for ServiceLogTo. The format attribute lets the
  // compiler check each call against its format string.
  static void Log(FILE* file, Priority priority, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list arguments;
    va_start(arguments, format);
    beaconwatch::ServiceLogTo(file, priority, format, arguments);
    va_end(arguments);
  }

  // Rewinds first, because the logging calls leave the file position at the end.
  std::string Written() {
    std::string text;
    rewind(file_);
    for (int c; (c = fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

  FILE* file_ = nullptr;
  std::string saved_;
};

TEST_F(ServiceLogTest, OnTheJournalStreamEachLineOpensWithItsPriority) {
  NameAsJournal(true);
  Log(file_, Priority::kError, "cannot listen on %s: %s", "127.0.0.1:9662", "Address already in use");
  Log(file_, Priority::kWarning, "reload refused (%s), the running configuration stays", "metrics");
  Log(file_, Priority::kInfo, "reloaded %s: %zu pairs", "bw.conf", size_t{2});
  // The priorities map kError to <3>, kWarning to <4> and kInfo to <6>. Each line then carries
  // "BeaconWatch: " and a newline.
  EXPECT_EQ(Written(),
            "<3>BeaconWatch: cannot listen on 127.0.0.1:9662: Address already in use\n"
            "<4>BeaconWatch: reload refused (metrics), the running configuration stays\n"
            "<6>BeaconWatch: reloaded bw.conf: 2 pairs\n");
}

TEST_F(ServiceLogTest, ElsewhereTheLinesAreAsWritten) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "another stream named" : "none named");
    if (named) {
      NameAsJournal(false);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    // Empties the file between the two passes, so the second pass sees only its own lines.
    ASSERT_EQ(ftruncate(fileno(file_), 0), 0);
    rewind(file_);
    Log(file_, Priority::kError, "cannot capture on %s", "eht3");
    // An empty message still writes a full line with the prefix.
    Log(file_, Priority::kInfo, "%s", "");
    EXPECT_EQ(Written(), "BeaconWatch: cannot capture on eht3\nBeaconWatch: \n");
  }
}

}  // namespace
