// The files a run writes: never through a link, never over an existing file, never left half
// written.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analyze/convert.h"
#include "common/fileio.h"
#include "common/outputs.h"
#include "common/paths.h"
#include "common/platform.h"
#include "conversion/travic.h"
#include "support/fixture.h"
#include "support/free_space.h"
#include "support/name_moves.h"

namespace palomir::test {
namespace {

using Strings = std::vector<std::string>;

// Every entry of a folder: a link by its target, a file by its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : FolderNames(folder)) {
    const fs::path p = folder / FromUtf8(name);
    entries[name] = fs::is_symlink(p) ? "-> " + fs::read_symlink(p).string() : ReadFile(p);
  }
  return entries;
}

// ---------------------------------------------------------------------------------------------
// One output file

// Both kinds of temporary: unnamed where the system offers them, else named and hidden.
constexpr struct {
  const char* name;
  bool anonymous;
} kTemporaryKinds[] = {{"unnamed temporaries", true}, {"named temporaries", false}};

// Whether this system and the test folders' file system offer unnamed temporaries.
bool UnnamedTemporariesHere() {
#if PALOMIR_LINUX_CALLS && defined(O_TMPFILE)
  static const bool offered = [] {
    TempDir dir;
    const int fd = open(dir.str("").c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }();
  return offered;
#else
  return false;
#endif
}

// What a temporary shows in its folder before the move: nothing when it has no name (where the
// system offers that), else one hidden entry.
std::size_t VisibleTemporaries(bool anonymous) {
  return anonymous && UnnamedTemporariesHere() ? 0u : 1u;
}

TEST(SafeOutFile, ANameTakenBeforeTheMoveIsNeverReplacedAndNothingIsLeft) {
  const struct {
    const char* name;
    std::function<void(const fs::path& final, const fs::path& user)> take;
    bool link = true;
  } cases[] = {
      {"a file", [](const fs::path& f, const fs::path&) { WriteFile(f, "theirs"); }, false},
      {"a link to a user file",
       [](const fs::path& f, const fs::path& u) { fs::create_symlink(u, f); }},
      {"a dangling link",
       [](const fs::path& f, const fs::path& u) { fs::create_symlink(u.string() + ".none", f); }},
  };
  for (const auto& kind : kTemporaryKinds)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      if (c.link && !kPosixFileKinds) continue;
      const ScopedTemporaries temporaries(kind.anonymous);
      TempDir dir;
      fs::create_directories(dir.path() / "out");
      const fs::path final = dir.path() / "out" / "x.img";
      const fs::path user = dir.path() / "user.txt";
      WriteFile(user, "user data");
      SafeOutFile out(final.string());
      out.Write("new bytes");
      auto before = Snapshot(dir.path() / "out");
      ASSERT_EQ(before.size(), VisibleTemporaries(kind.anonymous));
      for (const auto& entry : before) EXPECT_EQ(entry.first[0], '.');  // hidden
      c.take(final, user);
      before = Snapshot(dir.path() / "out");
      EXPECT_THROW(out.Commit(), NameTakenError);
      auto after = Snapshot(dir.path() / "out");
      // The temporary goes; the taken name is as it was.
      if (!out.temporaryPath().empty()) before.erase(FileNamePart(out.temporaryPath()));
      for (auto it = before.begin(); it != before.end();)
        it = it->first[0] == '.' ? before.erase(it) : std::next(it);
      EXPECT_EQ(after, before);
      EXPECT_EQ(after.count("x.img"), 1u);
      EXPECT_EQ(ReadFile(user), "user data");
      EXPECT_EQ(FolderNames(dir.path()), (Strings{"out", "user.txt"}));
    }
}

TEST(SafeOutFile, WhatIsNotKeptIsTakenBackButNeverAnotherProgramsFile) {
  for (const auto& kind : kTemporaryKinds) {
    SCOPED_TRACE(kind.name);
    const ScopedTemporaries temporaries(kind.anonymous);
    TempDir dir;
    const std::string a = dir.str("a"), b = dir.str("b"), c = dir.str("c"), d = dir.str("d");
    {
      SafeOutFile temporary(a);  // never moved
      SafeOutFile moved(b);      // moved, not kept
      moved.Commit();
      SafeOutFile replaced(c);  // moved, then replaced by someone else
      replaced.Commit();
      WriteFile(dir.path() / "theirs", "theirs");
      fs::rename(dir.path() / "theirs", c);
      SafeOutFile kept(d);
      kept.WriteAt("yz", 2, 1);
      kept.WriteAt("x", 1, 0);
      kept.Commit();
      kept.Keep();
      EXPECT_EQ(FolderNames(dir.path()).size(), 3u + VisibleTemporaries(kind.anonymous));
    }
    EXPECT_EQ(FolderNames(dir.path()), (Strings{"c", "d"}));
    EXPECT_EQ(ReadFile(c), "theirs");
    EXPECT_EQ(ReadFile(d), "xyz");
  }
}

TEST(SafeOutFile, TheSignalCleanupRemovesEveryLiveFileAndNothingKept) {
#ifdef _WIN32
  // A temporary is written through a handle that does not share deletion.
  GTEST_SKIP() << "Windows removes no file another handle holds open";
#endif
  for (const auto& kind : kTemporaryKinds) {
    SCOPED_TRACE(kind.name);
    const ScopedTemporaries temporaries(kind.anonymous);
    TempDir dir;
    SafeOutFile temporary(dir.str("a"));
    temporary.Write("partial");
    SafeOutFile moved(dir.str("b"));
    moved.Commit();
    SafeOutFile kept(dir.str("c"));
    kept.Commit();
    kept.Keep();
    RemoveLiveOutputs();
    EXPECT_EQ(FolderNames(dir.path()), Strings{"c"});
  }
}

#ifndef _WIN32
int RefusedExchange(int, const char*, const char*) {
  errno = EINVAL;
  return -1;
}
#endif

// A table a dataset rebuilds replaces the one in place, from either kind of temporary, by the
// exchange of names or, where that is refused, the rename; the old file goes either way, and a
// folder in the way is refused as the rename refuses it.
TEST(SafeOutFile, AReplacingCommitPutsTheNewBytesInPlace) {
  for (const bool exchange : {true, false})
    for (const auto& kind : kTemporaryKinds) {
      SCOPED_TRACE(std::string(kind.name) + (exchange ? ", exchanged" : ", renamed"));
      const ScopedTemporaries temporaries(kind.anonymous);
#ifndef _WIN32
      const NameMoveMethods system = GetNameMoveMethods();
      NameMoveMethods methods = system;
      if (!exchange) methods.exchange = &RefusedExchange;
      SetNameMoveMethods(methods);
#endif
      TempDir dir;
      WriteFile(dir.path() / "t.tsv", "old");
      SafeOutFile table(dir.str("t.tsv"));
      table.Write("new");
      table.CommitReplacing();
      EXPECT_EQ(FolderNames(dir.path()), Strings{"t.tsv"});
      EXPECT_EQ(ReadFile(dir.path() / "t.tsv"), "new");
      // The old file left for later: hidden beside the new one (when exchanged) until its owner
      // or a signal removes it.
      for (const bool signal : {false, true}) {
#ifdef _WIN32
        if (signal) continue;
#endif
        // Where the system has no exchange of names, the rename replaces the old file itself.
        const bool leftBeside = exchange && PALOMIR_LINUX_CALLS;
        SafeOutFile later(dir.str("t.tsv"));
        later.Write(signal ? "signalled" : "later");
        later.CommitReplacing(true);
        EXPECT_EQ(ReadFile(dir.path() / "t.tsv"), signal ? "signalled" : "later");
        EXPECT_EQ(FolderNames(dir.path()).size(), leftBeside ? 2u : 1u);
        if (signal)
          RemoveLiveOutputs();
        else
          later.RemoveReplaced();
        EXPECT_EQ(FolderNames(dir.path()), Strings{"t.tsv"});
      }
      SafeOutFile first(dir.str("u.tsv"));  // nothing to replace
      first.Write("first");
      first.CommitReplacing();
      EXPECT_EQ(ReadFile(dir.path() / "u.tsv"), "first");
      fs::create_directory(dir.path() / "d.tsv");
      SafeOutFile onFolder(dir.str("d.tsv"));
      onFolder.Write("lost");
      EXPECT_THROW(onFolder.CommitReplacing(), FileError);
      EXPECT_EQ(FolderNames(dir.path()), (Strings{"d.tsv", "t.tsv", "u.tsv"}));
      EXPECT_TRUE(fs::is_directory(dir.path() / "d.tsv"));
#ifndef _WIN32
      SetNameMoveMethods(system);
#endif
    }
}

// A file system without no-replace renames and hard links: the final name is created
// exclusively and the temporary copied into it, with every guarantee of the move.
TEST(SafeOutFile, WithoutNoReplaceRenamesOrLinksTheFileIsCopiedUnderTheSameRules) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows moves a file without replacing by MoveFileExW alone";
#else
  const struct {
    int rename, link;
  } refusals[] = {{EINVAL, EPERM}, {ENOSYS, ENOSYS}, {EPERM, ENOTSUP}};
  for (const auto& kind : kTemporaryKinds)
    for (const auto& r : refusals) {
      SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(r.rename) + " " +
                   std::to_string(r.link));
      const ScopedTemporaries temporaries(kind.anonymous);
      ScopedRefusedMoves moves(r.rename, r.link);
      TempDir dir;
      // A taken name is never replaced, and the temporary goes.
      SafeOutFile taken(dir.str("taken"));
      taken.Write("new bytes");
      WriteFile(dir.path() / "taken", "theirs");
      EXPECT_THROW(taken.Commit(), NameTakenError);
      EXPECT_EQ(FolderNames(dir.path()), Strings{"taken"});
      EXPECT_EQ(ReadFile(dir.path() / "taken"), "theirs");
      {
        SafeOutFile moved(dir.str("moved"));  // copied, not kept: taken back
        moved.Write("not kept");
        moved.Commit();
        EXPECT_EQ(ReadFile(dir.path() / "moved"), "not kept");
        SafeOutFile live(dir.str("live"));  // copied, then a signal before its group is complete
        live.Write("live");
        live.Commit();
        SafeOutFile kept(dir.str("kept"));
        kept.WriteAt("yz", 2, 1);
        kept.WriteAt("x", 1, 0);
        kept.Commit();
        kept.Keep();
        EXPECT_EQ(FolderNames(dir.path()), (Strings{"kept", "live", "moved", "taken"}));
        RemoveLiveOutputs();
        EXPECT_EQ(FolderNames(dir.path()), (Strings{"kept", "taken"}));
      }
      EXPECT_EQ(FolderNames(dir.path()), (Strings{"kept", "taken"}));
      EXPECT_EQ(ReadFile(dir.path() / "kept"), "xyz");

      // Whole runs: the split pairs and a NIfTI-1 file with its sidecar, nothing hidden left.
      fs::create_directories(dir.path() / "out");
      const Series s = MakeSeries(dir.path() / "S", {.volumes = 2});
      WriteSeries(s);
      RecordingServices ws;
      const std::string seq = (s.recoFolder / "2dseq").string();
      ASSERT_TRUE(
          Travic(ws, seq, ChooseOutput(dir.str("out/scan.img")), ConvertOptions{true, false}));
      ASSERT_TRUE(Travic(ws, seq, ChooseOutput(dir.str("out/scan.nii")), ConvertOptions{}));
      EXPECT_EQ(FolderNames(dir.path() / "out"), (Strings{"scan.json", "scan.nii", "scan1.hdr",
                                                          "scan1.img", "scan2.hdr", "scan2.img"}));
      const std::size_t half = s.seq.size() / 2;
      EXPECT_EQ(ReadFile(dir.path() / "out" / "scan1.img"), s.seq.substr(0, half));
      EXPECT_EQ(ReadFile(dir.path() / "out" / "scan2.img"), s.seq.substr(half));
      EXPECT_EQ(ReadFile(dir.path() / "out" / "scan.nii").substr(352), s.seq);
      EXPECT_EQ(fs::file_size(dir.path() / "out" / "scan1.hdr"), 348u);
    }
#endif
}

// Header bytes and range copies in any layout come out as the same byte stream, across and
// exactly at the staging buffer's boundaries; a range past the source's end is a FileError.
TEST(StagedOutSink, WritesAndRangeCopiesComeOutInOrderAtAnyBoundary) {
  // Sizes are given relative to the buffer, so the cases keep hitting its boundaries if
  // kBufferBytes changes. The third case, for instance, stages 3 + 100 bytes and then a range of
  // kB - 1, which crosses the boundary, and ends with a write larger than the whole buffer.
  constexpr std::size_t kB = StagedOutSink::kBufferBytes;
  struct Step {
    bool copy;  // a range of the source, else that many bytes written
    std::uint64_t offset, n;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"header then one long range", {{false, 0, 352}, {true, 0, 2 * kB + 17}}},
      {"ranges that fill the buffer exactly", {{true, 5, kB}, {true, 0, kB}, {false, 0, 1}}},
      {"small pieces and a range out of order",
       {{false, 0, 3}, {true, 2 * kB, 100}, {true, 7, kB - 1}, {false, 0, kB + 2}}},
      {"nothing", {}},
  };
  TempDir dir;
  std::string source(3 * kB, '\0');
  // i * 7 alone repeats every 256 bytes once cut to a char; the i / 251 term makes the pattern
  // drift, so a range copied from a wrong offset shows up.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 + i / 251);
  WriteFile(dir.path() / "source", source);
  InFile in(dir.str("source"));
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own name because Commit refuses one that exists.
    const std::string name = dir.str("out" + std::to_string(++serial));
    std::string expected;
    SafeOutFile out(name);
    StagedOutSink sink(out);
    for (const Step& step : c.steps) {
      if (step.copy) {
        EXPECT_TRUE(sink.CopyFrom(in, step.offset, step.n));
        expected += source.substr(step.offset, step.n);
      } else {
        // The fill letter depends on the length, so neighbouring pieces can be told apart: 352
        // bytes give 'o' and 3 bytes give 'd'.
        const std::string bytes(step.n, static_cast<char>('a' + step.n % 26));
        sink.Write(bytes.data(), bytes.size());
        expected += bytes;
      }
    }
    // Finish has to come before Commit, since bytes may still sit in the staging buffer when the
    // last step returns. With no steps at all the result is an empty file.
    sink.Finish();
    out.Commit();
    out.Keep();
    EXPECT_EQ(ReadFile(name), expected);
  }
  SafeOutFile out(dir.str("short"));
  StagedOutSink sink(out);
  // The range starts 10 bytes before the end and asks for 11, so it is a single byte too long.
  EXPECT_THROW(sink.CopyFrom(in, 3 * kB - 10, 11), FileError);
}

// The constructor itself throws, as the temporary is created in the folder of the final name. The
// error must carry the name the caller asked for, not the hidden one.
TEST(SafeOutFile, AFolderThatDoesNotExistIsAFileErrorNamingTheFile) {
  TempDir dir;
  try {
    SafeOutFile out(dir.str("missing/x.img"));
    FAIL() << "created";
  } catch (const FileError& e) {
    EXPECT_EQ(e.path(), dir.str("missing/x.img"));
  }
}

// ---------------------------------------------------------------------------------------------
// Whole runs

class OutputRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "out");
    fs::create_directories(tmp.path() / "user");
    WriteFile(tmp.path() / "user" / "notes.txt", "the user's own file");
  }
  fs::path Out(const std::string& name) const { return tmp.path() / "out" / FromUtf8(name); }
  std::string OutStr(const std::string& name) const { return Utf8(Out(name)); }
  bool Run(const SeriesShape& shape, bool split, std::vector<WrittenFile>* written = nullptr) {
    series = MakeSeries(tmp.path() / "S", shape);
    WriteSeries(series);
    return static_cast<bool>(Travic(ws, (series.recoFolder / "2dseq").string(),
                                    ChooseOutput(OutStr("scan.img")), ConvertOptions{split, false},
                                    written));
  }

  TempDir tmp;
  RecordingServices ws;
  Series series;
};

TEST_F(OutputRunTest, ATakenImageOrHeaderNameEndsTheRunAndEveryFileStaysAsItWas) {
  const fs::path user = tmp.path() / "user" / "notes.txt";
  const struct {
    const char* name;
    std::function<void(const fs::path& out)> take;
    const char* taken;
    bool link = true;
  } cases[] = {
      {"header links to a user file",
       [&](const fs::path& out) { fs::create_symlink(user, out / "scan.hdr"); }, "scan.hdr"},
      {"header is a dangling link",
       [&](const fs::path& out) {
         fs::create_symlink(user.parent_path() / "new.txt", out / "scan.hdr");
       },
       "scan.hdr"},
      {"header exists without its image",
       [](const fs::path& out) { WriteFile(out / "scan.hdr", "hdr"); }, "scan.hdr", false},
      {"image is a dangling link",
       [&](const fs::path& out) {
         fs::create_symlink(user.parent_path() / "new.img", out / "scan.img");
       },
       "scan.img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link && !kPosixFileKinds) continue;
    for (const std::string& name : FolderNames(tmp.path() / "out")) fs::remove(Out(name));
    ws.messages.clear();
    c.take(tmp.path() / "out");
    const auto before = Snapshot(tmp.path() / "out");
    const auto userBefore = Snapshot(tmp.path() / "user");
    EXPECT_FALSE(Run({.volumes = 2}, false));
    EXPECT_EQ(ws.messages, Strings{"An image file exists named " + OutStr(c.taken)});
    EXPECT_EQ(Snapshot(tmp.path() / "out"), before);
    EXPECT_EQ(Snapshot(tmp.path() / "user"), userBefore);
  }
}

// Plays another run that takes a name while this one copies: once slice `atSlice` is reached,
// `take` runs.
class IntrudingServices : public RecordingServices {
 public:
  void ProcessPendingEvents() override {
    RecordingServices::ProcessPendingEvents();
    // Testing for equality keeps `take` from running again at later counts, and the second
    // condition skips an empty function, which would throw when called.
    if (pumps == atSlice && take) take();
  }
  int atSlice = 0;
  std::function<void()> take;
};

TEST_F(OutputRunTest, ANameTakenDuringTheCopyEndsTheRunWithOnlyWholePairsLeft) {
  const struct {
    const char* name;
    bool split;
    int atSlice;  // 2 slices a volume
    const char* taken;
    Strings left;  // besides the intruder
    Strings messages;
  } cases[] = {
      {"4D image", false, 3, "scan.img", {}, {"An image file exists named {out}scan.img"}},
      {"4D header", false, 3, "scan.hdr", {}, {"An image file exists named {out}scan.hdr"}},
      {"third volume's image",
       true,
       5,
       "scan3.img",
       {"scan1.hdr", "scan1.img", "scan2.hdr", "scan2.img"},
       {"An image file exists named {out}scan3.img",
        "Travic: The run ended after 2 of 3 volumes; the complete pairs end with {out}scan2.img."}},
      {"first volume's header",
       true,
       1,
       "scan1.hdr",
       {},
       {"An image file exists named {out}scan1.hdr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.path() / "out");
    IntrudingServices w;
    w.atSlice = c.atSlice;
    const fs::path taken = dir.path() / "out" / c.taken;
    w.take = [&] { WriteFile(taken, "the other run's"); };
    const Series s = MakeSeries(dir.path() / "S", {.volumes = 3});
    WriteSeries(s);
    std::vector<WrittenFile> written;
    EXPECT_FALSE(Travic(w, (s.recoFolder / "2dseq").string(), ChooseOutput(dir.str("out/scan.img")),
                        ConvertOptions{c.split, false}, &written));
    Strings messages = c.messages;
    for (std::string& m : messages)
      for (std::size_t at; (at = m.find("{out}")) != std::string::npos;)
        m.replace(at, 5, dir.str("out/"));
    EXPECT_EQ(w.messages, messages);
    Strings left = c.left;
    left.push_back(c.taken);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(FolderNames(dir.path() / "out"), left);
    EXPECT_EQ(ReadFile(taken), "the other run's");
    EXPECT_EQ(written.size(), c.left.size());
    EXPECT_EQ(w.statusTexts.back(), "");
  }
}

// A small file system of its own, mounted while it lives; only root may mount.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
#ifndef _WIN32
    const std::string options = std::string("size=") + size;
    mounted_ = geteuid() == 0 && mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
#else
    (void)size;  // no file system of a set size without an administrator's tools
#endif
  }
  ~SmallDisk() {
#ifndef _WIN32
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
#endif
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const {
    return mounted_;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A split run copies several volumes at once: whichever of them meets the full disk, the run
// keeps the pairs that fit one after the other, and none of the volumes after them.
TEST_F(OutputRunTest, AFullDiskDuringTheCopyLeavesOnlyWholePairs) {
  SmallDisk disk(tmp.path() / "small", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "needs root on Linux to mount a small file system";
  ScopedFreeBytes plenty({std::int64_t{1} << 40});  // the free-space test passes
  // 256 x 200 16-bit voxels, 4 slices: 400 KiB a volume; 1 MiB holds two.
  for (const int volumes : {3, 9}) {
    SCOPED_TRACE(volumes);
    const SeriesShape shape{.x = 256, .y = 200, .slices = 4, .volumes = volumes};
    const Series s = MakeSeries(tmp.path() / ("S" + std::to_string(volumes)), shape);
    WriteSeries(s);
    const std::string seq = (s.recoFolder / "2dseq").string();
    const std::string out = (tmp.path() / "small" / "scan.img").string();
    ws.messages.clear();

    EXPECT_THROW(Travic(ws, seq, ChooseOutput(out), ConvertOptions{false, false}), FileError);
    EXPECT_TRUE(FolderNames(tmp.path() / "small").empty());
    EXPECT_TRUE(ws.messages.empty());

    std::vector<WrittenFile> written;
    EXPECT_THROW(Travic(ws, seq, ChooseOutput(out), ConvertOptions{true, false}, &written),
                 FileError);
    EXPECT_EQ(FolderNames(tmp.path() / "small"),
              (Strings{"scan1.hdr", "scan1.img", "scan2.hdr", "scan2.img"}));
    EXPECT_EQ(ReadFile(tmp.path() / "small" / "scan1.img"), s.seq.substr(0, 400 * 1024));
    EXPECT_EQ(ReadFile(tmp.path() / "small" / "scan2.img"), s.seq.substr(400 * 1024, 400 * 1024));
    EXPECT_EQ(written.size(), 4u);
    EXPECT_EQ(ws.messages, Strings{"Travic: The run ended after 2 of " + std::to_string(volumes) +
                                   " volumes; the complete pairs end with " +
                                   (tmp.path() / "small" / "scan2.img").string() + "."});
    for (const std::string& name : FolderNames(tmp.path() / "small"))
      fs::remove(tmp.path() / "small" / name);
  }
}

// A planned name longer than the output folder's file system takes ends the run before it
// writes anything, not at the volume whose number makes it too long.
TEST_F(OutputRunTest, ANameTooLongForTheFileSystemEndsTheRunBeforeAnythingIsWritten) {
#ifdef _WIN32
  // Names of 255 characters; a path past Windows' own bound is refused in Windows' words.
  const std::size_t nameMax = 255;
  std::size_t pathMax = 0;
#else
  const std::size_t nameMax = static_cast<std::size_t>(pathconf(Out("").c_str(), _PC_NAME_MAX));
  const std::size_t pathMax = static_cast<std::size_t>(pathconf(Out("").c_str(), _PC_PATH_MAX));
#endif
  const struct {
    const char* name;
    std::string output;
    bool split;
  } cases[] = {
      // stem9.img fits exactly; stem10.img is one too long.
      {"volume 10 passes NAME_MAX", OutStr(std::string(nameMax - 5, 'a') + ".img"), true},
      {"the path passes PATH_MAX",
       Out("").string() +
           [&] {
             std::string dots;
             while (dots.size() < pathMax) dots += "./";
             return dots;
           }() +
           "scan.img",
       false},
  };
  const SeriesShape shape{.volumes = 12};
  series = MakeSeries(tmp.path() / "S", shape);
  WriteSeries(series);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.split && pathMax == 0) continue;
    try {
      Travic(ws, (series.recoFolder / "2dseq").string(), ChooseOutput(c.output),
             ConvertOptions{c.split, false});
      ADD_FAILURE() << "the run went through";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(std::strerror(ENAMETOOLONG)), std::string::npos)
          << e.what();
    }
    EXPECT_TRUE(FolderNames(Out("")).empty());
  }
  // One shorter, every numbered name fits.
  EXPECT_TRUE(Travic(ws, (series.recoFolder / "2dseq").string(),
                     ChooseOutput(OutStr(std::string(nameMax - 6, 'a') + ".img")),
                     ConvertOptions{true, false}));
  EXPECT_EQ(FolderNames(Out("")).size(), 24u);
}

// What SIGKILL or a power loss leaves behind, hidden temporaries (of this very process's
// numbers too), does not trip the next run into the folder, which leaves them alone.
TEST_F(OutputRunTest, HiddenLeftoversOfAKilledRunDoNotStopTheNextOne) {
  // Builds 32 names of the form .scan1.img.<pid>-<serial>.part, with serials 1 to 8 for each of
  // the four outputs. Using getpid covers a later process that is given the same number as the
  // killed one.
  std::vector<std::string> leftovers;
  for (const char* name : {"scan1.img", "scan1.hdr", "scan2.img", "scan2.hdr"})
    for (int serial = 1; serial <= 8; ++serial)
      leftovers.push_back("." + std::string(name) + "." + std::to_string(getpid()) + "-" +
                          std::to_string(serial) + ".part");
  for (const std::string& name : leftovers) WriteFile(Out(name), "half a file");
  ASSERT_TRUE(Run({.volumes = 2}, true));
  Strings want = leftovers;
  for (const char* name : {"scan1.hdr", "scan1.img", "scan2.hdr", "scan2.img"})
    want.push_back(name);
  // The leftovers start with a dot, which sorts before the letters of the four new names.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FolderNames(Out("")), want);
  for (const std::string& name : leftovers) EXPECT_EQ(ReadFile(Out(name)), "half a file");
  EXPECT_EQ(ReadFile(Out("scan2.img")), series.seq.substr(series.seq.size() / 2));
}

// The comparison covers order as well as content: volumes in ascending order, each image before
// its header, under the final names and not the hidden ones.
TEST_F(OutputRunTest, TheRunReportsEveryFileItWrote) {
  SeriesShape shape{.volumes = 2};
  std::vector<WrittenFile> written;
  ASSERT_TRUE(Run(shape, true, &written));
  const std::vector<WrittenFile> want = {{OutStr("scan1.img"), OutputKind::Image},
                                         {OutStr("scan1.hdr"), OutputKind::Header},
                                         {OutStr("scan2.img"), OutputKind::Image},
                                         {OutStr("scan2.hdr"), OutputKind::Header}};
  EXPECT_EQ(written, want);
}

// OUTPUT, and the folder of the series it comes from, named outside any code page: the files
// are written under exactly those names, on Windows too.
TEST_F(OutputRunTest, NamesOutsideTheCodePageAreWrittenAsGiven) {
  const std::string sep(1, PathSeparator());
  const std::string study = tmp.str() + "s\xc3\xa9r\xe6\x97\xa5";
  series = MakeSeries(FromUtf8(study), {.volumes = 2});
  WriteSeries(series);
  const std::string seq = study + sep + "pdata" + sep + "1" + sep + "2dseq";
  const struct {
    std::string output;
    bool split;
    Strings names;
  } cases[] = {
      {"ratt\xc3\xa9.nii.gz", false, {"ratt\xc3\xa9.json", "ratt\xc3\xa9.nii.gz"}},
      {"\xe6\x97\xa5.img",
       true,
       {"\xe6\x97\xa5"
        "1.hdr",
        "\xe6\x97\xa5"
        "1.img",
        "\xe6\x97\xa5"
        "2.hdr",
        "\xe6\x97\xa5"
        "2.img"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    for (const std::string& name : FolderNames(tmp.path() / "out")) fs::remove(Out(name));
    std::vector<WrittenFile> written;
    ASSERT_TRUE(Travic(ws, seq, ChooseOutput(OutStr(c.output)), ConvertOptions{.split = c.split},
                       &written));
    EXPECT_EQ(FolderNames(tmp.path() / "out"), c.names);
    Strings writtenNames;
    for (const WrittenFile& f : written) writtenNames.push_back(f.path.substr(OutStr("").size()));
    std::sort(writtenNames.begin(), writtenNames.end());
    EXPECT_EQ(writtenNames, c.names);
    if (c.split) {
      EXPECT_EQ(ReadFile(Out(c.names[1])), series.seq.substr(0, series.seq.size() / 2));
    }
    // A second run into the same names replaces none of them.
    ws.messages.clear();
    const auto before = Snapshot(tmp.path() / "out");
    EXPECT_FALSE(Travic(ws, seq, ChooseOutput(OutStr(c.output)), ConvertOptions{.split = c.split}));
    EXPECT_FALSE(ws.messages.empty());
    EXPECT_EQ(Snapshot(tmp.path() / "out"), before);
  }
}

}  // namespace
}  // namespace palomir::test
