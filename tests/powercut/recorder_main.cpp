// SPDX-License-Identifier: Apache-2.0
// powercut_recorder MOUNTPOINT IMAGE_BYTES BASE_FILE RECORD_FILE
//
// A small FUSE file system that holds one disk image in memory and records
// what reaches it. It shows two files:
//   disk     the image, IMAGE_BYTES long, all zero at first; opened with
//            direct I/O, so every write of a loop device on it arrives here
//            as the loop driver issues it, and every cache flush of the loop
//            device arrives as an fsync;
//   control  writing "mark" saves the image as it stands to BASE_FILE and
//            starts the record: from then on every write (offset, bytes) and
//            every fsync and close of the image is appended to RECORD_FILE,
//            in the order they arrive, with the time they arrived;
//            "note" puts a mark of the harness's own into the record.
// Requests are served one at a time, in the order the kernel sends them.
// Prints "ready" once mounted; runs until unmounted or sent SIGTERM.
#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/powercut/record.h"

namespace {

using powercut::OpKind;

constexpr fuse_ino_t kRoot = FUSE_ROOT_ID;
constexpr fuse_ino_t kDisk = 2;
constexpr fuse_ino_t kControl = 3;

struct Recorder {
  std::unique_ptr<powercut::SparseImage> image;
  std::string basePath;
  std::string recordPath;
  std::unique_ptr<powercut::RecordWriter> record;
};

Recorder recorder;

void FillAttr(fuse_ino_t ino, struct stat& st) {
  st = {};
  st.st_ino = ino;
  st.st_uid = getuid();
  st.st_gid = getgid();
  if (ino == kRoot) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else if (ino == kDisk) {
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(recorder.image->size());
  } else {
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
  }
}

void DoInit(void*, fuse_conn_info* conn) {
  // Large enough for any request of the loop device to arrive whole.
  conn->max_write = 1 << 20;
  conn->want &= ~FUSE_CAP_SPLICE_READ;
}

void DoLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_ino_t ino = 0;
  if (parent == kRoot && strcmp(name, "disk") == 0) ino = kDisk;
  if (parent == kRoot && strcmp(name, "control") == 0) ino = kControl;
  if (ino == 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param e{};
  e.ino = ino;
  FillAttr(ino, e.attr);
  fuse_reply_entry(req, &e);
}

void DoGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != kRoot && ino != kDisk && ino != kControl) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  FillAttr(ino, st);
  fuse_reply_attr(req, &st, 0);
}

void DoSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
  // The image keeps its size; truncating "control" on open is harmless.
  if ((toSet & FUSE_SET_ATTR_SIZE) && ino == kDisk && static_cast<uint64_t>(attr->st_size) != recorder.image->size()) {
    fuse_reply_err(req, EPERM);
    return;
  }
  struct stat st;
  FillAttr(ino, st);
  fuse_reply_attr(req, &st, 0);
}

void DoOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino != kDisk && ino != kControl) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void DoRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != kDisk || off < 0 || static_cast<uint64_t>(off) >= recorder.image->size()) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  size = static_cast<size_t>(std::min<uint64_t>(size, recorder.image->size() - static_cast<uint64_t>(off)));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
  recorder.image->Read(static_cast<uint64_t>(off), buffer.get(), size);
  fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.get()), size);
}

void Mark(fuse_req_t req, size_t size) {
  if (recorder.record) {
    fuse_reply_err(req, EALREADY);
    return;
  }
  if (!recorder.image->Save(recorder.basePath)) {
    fuse_reply_err(req, errno);
    return;
  }
  try {
    recorder.record = std::make_unique<powercut::RecordWriter>(recorder.recordPath, recorder.image->size());
  } catch (const std::exception& e) {
    fprintf(stderr, "powercut_recorder: %s\n", e.what());
    fuse_reply_err(req, EIO);
    return;
  }
  fuse_reply_write(req, size);
}

void DoWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
  if (ino == kControl) {
    const std::string command(buf, size);
    if (command.rfind("mark", 0) == 0) {
      Mark(req, size);
    } else if (command.rfind("note", 0) == 0 && recorder.record) {
      recorder.record->Append(OpKind::kNote, false, 0, nullptr, 0);
      fuse_reply_write(req, size);
    } else {
      fuse_reply_err(req, EINVAL);
    }
    return;
  }
  if (ino != kDisk || off < 0 || static_cast<uint64_t>(off) + size > recorder.image->size()) {
    fuse_reply_err(req, ENOSPC);
    return;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(buf);
  if (recorder.record) recorder.record->Append(OpKind::kWrite, false, static_cast<uint64_t>(off), data, size);
  recorder.image->Write(static_cast<uint64_t>(off), data, size);
  fuse_reply_write(req, size);
}

// The loop driver turns REQ_OP_WRITE_ZEROES and REQ_OP_DISCARD into
// fallocate; both leave zeros in the image.
void DoFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t length, fuse_file_info*) {
  const bool punch = (mode & FALLOC_FL_PUNCH_HOLE) != 0;
  const bool zero = (mode & FALLOC_FL_ZERO_RANGE) != 0;
  if (ino != kDisk || !(punch || zero) || off < 0 || length < 0 ||
      static_cast<uint64_t>(off) + static_cast<uint64_t>(length) > recorder.image->size()) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  if (recorder.record) {
    recorder.record->Append(punch ? OpKind::kDiscard : OpKind::kZero, false, static_cast<uint64_t>(off), nullptr,
                            static_cast<uint64_t>(length));
  }
  static const std::vector<uint8_t> zeros(1 << 20);
  for (off_t done = 0; done < length;) {
    const off_t n = std::min<off_t>(length - done, static_cast<off_t>(zeros.size()));
    recorder.image->Write(static_cast<uint64_t>(off + done), zeros.data(), static_cast<uint64_t>(n));
    done += n;
  }
  fuse_reply_err(req, 0);
}

void DoFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
  if (ino == kDisk && recorder.record) recorder.record->Append(OpKind::kFsync, datasync != 0, 0, nullptr, 0);
  fuse_reply_err(req, 0);
}

void DoFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino == kDisk && recorder.record) recorder.record->Append(OpKind::kClose, false, 0, nullptr, 0);
  fuse_reply_err(req, 0);
}

void DoReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != kRoot) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  char buffer[512];
  size_t used = 0;
  const struct {
    const char* name;
    fuse_ino_t ino;
  } entries[] = {{".", kRoot}, {"..", kRoot}, {"disk", kDisk}, {"control", kControl}};
  for (off_t i = off; i < 4; ++i) {
    struct stat st;
    FillAttr(entries[i].ino, st);
    const size_t n = fuse_add_direntry(req, buffer + used, sizeof buffer - used, entries[i].name, &st, i + 1);
    if (used + n > std::min(size, sizeof buffer)) break;
    used += n;
  }
  fuse_reply_buf(req, buffer, used);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: powercut_recorder MOUNTPOINT IMAGE_BYTES BASE_FILE RECORD_FILE\n");
    return 2;
  }
  const uint64_t size = strtoull(argv[2], nullptr, 10);
  if (size == 0 || size % powercut::kChunk != 0) {
    fprintf(stderr, "powercut_recorder: the image size must be a multiple of %llu\n",
            static_cast<unsigned long long>(powercut::kChunk));
    return 2;
  }
  recorder.image = std::make_unique<powercut::SparseImage>(size);
  recorder.basePath = argv[3];
  recorder.recordPath = argv[4];

  fuse_lowlevel_ops ops{};
  ops.init = DoInit;
  ops.lookup = DoLookup;
  ops.getattr = DoGetattr;
  ops.setattr = DoSetattr;
  ops.open = DoOpen;
  ops.read = DoRead;
  ops.write = DoWrite;
  ops.fsync = DoFsync;
  ops.fallocate = DoFallocate;
  ops.flush = DoFlush;
  ops.readdir = DoReaddir;

  char program[] = "powercut_recorder";
  char* fuseArgv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuseArgv);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (session == nullptr) return 1;
  int status = 1;
  if (fuse_set_signal_handlers(session) == 0) {
    if (fuse_session_mount(session, argv[1]) == 0) {
      printf("ready\n");
      fflush(stdout);
      status = fuse_session_loop(session) >= 0 ? 0 : 1;
      fuse_session_unmount(session);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  if (recorder.record && !recorder.record->Finish()) {
    fprintf(stderr, "powercut_recorder: the record could not be written completely\n");
    status = 1;
  }
  return status;
}
