// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/state_file.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "beaconwatch/program/control_socket.h"
#include "tests/support/temp_dir.h"

namespace {

using beaconwatch::ReadBounded;
using beaconwatch::ReadStatus;
using beaconwatch::WriteWhole;

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StateFile, WrittenWholeInPlaceOfTheOldAndReadBackWithinItsLimit) {
  testing_support::TempDir dir;
  const std::string path = dir / "nodes.state";
  std::string error;
  ASSERT_TRUE(WriteWhole(path, "first\n", error)) << error;
  ASSERT_TRUE(WriteWhole(path, "second\n", error)) << error;
  EXPECT_EQ(Contents(path), "second\n");
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);  // nothing left beside it

  std::string text;
  EXPECT_EQ(ReadBounded(path, 7, text, error), ReadStatus::Read);
  EXPECT_EQ(text, "second\n");
  EXPECT_EQ(ReadBounded(path, 6, text, error), ReadStatus::Failed);
  EXPECT_NE(error.find("larger than 6 bytes"), std::string::npos) << error;
  EXPECT_EQ(text, "");
  EXPECT_EQ(ReadBounded(dir / "none", 100, text, error), ReadStatus::Absent);
  EXPECT_EQ(ReadBounded(dir.path(), 100, text, error), ReadStatus::Failed);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// A write that cannot be made says why and leaves the file as it was.
TEST(StateFile, AWriteThatFailsLeavesTheOldFile) {
  testing_support::TempDir dir;
  const std::string path = dir / "nodes.state";
  std::string error;
  ASSERT_TRUE(WriteWhole(path, "old\n", error)) << error;
  ASSERT_EQ(mkdir((path + ".new").c_str(), 0700), 0);  // where the new one would go
  EXPECT_FALSE(WriteWhole(path, "new\n", error));
  EXPECT_NE(error.find("cannot create " + path + ".new"), std::string::npos) << error;
  EXPECT_EQ(Contents(path), "old\n");
  EXPECT_FALSE(WriteWhole(dir / "no-such-dir/nodes.state", "x", error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// The control socket: a line asked, a line answered, for its owner and
// group only; a client that sends no line is closed unanswered; no socket
// is a service that does not run.
TEST(ControlSocket, AnswersALineAndNeverWaitsOnASilentClient) {
  testing_support::TempDir dir;
  const std::string path = dir / "control";
  std::string error;
  auto control = beaconwatch::ControlSocket::Open(path, error);
  ASSERT_NE(control, nullptr) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // A client that connects and says nothing.
  const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  std::string answer;
  std::string askError;
  beaconwatch::AskStatus status = beaconwatch::AskStatus::Failed;
  std::thread client([&] { status = beaconwatch::AskService(path, "retire 02:00:00:00:00:01", answer, askError); });
  std::vector<std::string> requests;
  while (requests.empty()) {
    pollfd p{control->Fd(), POLLIN, 0};
    ASSERT_GE(poll(&p, 1, 10'000), 0);
    control->Serve([&](std::string_view request) {
      requests.emplace_back(request);
      return "retired 02:00:00:00:00:01 plant";
    });
  }
  client.join();
  close(silent);
  EXPECT_EQ(requests, std::vector<std::string>{"retire 02:00:00:00:00:01"});
  EXPECT_EQ(status, beaconwatch::AskStatus::Answered) << askError;
  EXPECT_EQ(answer, "retired 02:00:00:00:00:01 plant");

  control.reset();  // the service ends: its socket goes
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(beaconwatch::AskService(path, "retire 02:00:00:00:00:01", answer, askError),
            beaconwatch::AskStatus::NotRunning);
}

}  // namespace
