// The platform layer and Palisk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "palisk/palisk.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/wide.h"
#include "test_util.h"

using namespace vantrel;

namespace {

TEST(WideTest, Utf16ConvertsAndRejectsUnpairedSurrogates) {
    EXPECT_EQ(utf16ToUtf8(u"plain/ascii"), std::optional<std::string>("plain/ascii"));
    EXPECT_EQ(utf16ToUtf8(u"\u00e9\u4e2d\U0001F600"),
              std::optional<std::string>("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"));
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    const char16_t lowFirst[] = {0xDC00, 0xD800, 0};
    const char16_t trailingHigh[] = {u'x', 0xDBFF, 0};
    EXPECT_FALSE(utf16ToUtf8(lone));
    EXPECT_FALSE(utf16ToUtf8(lowFirst));
    EXPECT_FALSE(utf16ToUtf8(trailingHigh));
    EXPECT_EQ(utf16ToUtf8Lossy(lone),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(widen("\xc3\xa9\xf0\x9f\x98\x80"), std::u16string(u"\u00e9\U0001F600"));
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = vtest::makeTempDir(); }
    void TearDown() override { vtest::removeTree(dir_); }
    WideString at(const std::string& name) { return widen(dir_ + "/" + name); }
    std::string dir_;
};

TEST_F(FileTest, InvalidUtf16PathFailsEveryOperationCleanly) {
    WideString bad = at("x");
    bad += static_cast<char16_t>(0xD800);
    EXPECT_FALSE(platform::File::open(bad, platform::OpenMode::Write));
    EXPECT_FALSE(platform::pathExists(bad));
    EXPECT_FALSE(platform::removeFile(bad));
    EXPECT_FALSE(platform::renameReplace(bad, at("y")));
    EXPECT_EQ(platform::regularFileSize(bad), 0);
    EXPECT_FALSE(platform::File::open(WideString(), platform::OpenMode::Write));
}

TEST_F(FileTest, NonAsciiNamesReachTheFileSystemAsUtf8) {
    auto f = platform::File::open(at("\xc3\xa9t\xc3\xa9.bin"), platform::OpenMode::Write);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->writeAt(3, "abc", 3), 3);
    EXPECT_TRUE(f->close());
    EXPECT_EQ(vtest::readFile(dir_ + "/\xc3\xa9t\xc3\xa9.bin"), std::string("\0\0\0abc", 6));
}

TEST_F(FileTest, RenameReplaceTakesThePlaceOfAnExistingTarget) {
    vtest::writeFile(dir_ + "/a", "new");
    vtest::writeFile(dir_ + "/b", "old target");
    EXPECT_TRUE(platform::renameReplace(at("a"), at("b")));
    EXPECT_FALSE(platform::pathExists(at("a")));
    EXPECT_EQ(vtest::readFile(dir_ + "/b"), "new");
    EXPECT_TRUE(platform::renameReplace(at("b"), at("c")));  // no target: a plain rename
    EXPECT_EQ(vtest::readFile(dir_ + "/c"), "new");
    EXPECT_FALSE(platform::renameReplace(at("a"), at("c")));  // nothing to rename
    EXPECT_EQ(vtest::readFile(dir_ + "/c"), "new");
}

TEST_F(FileTest, SizeOfRegularFilesOnly) {
    auto f = platform::File::open(at("big"), platform::OpenMode::Write);
    ASSERT_TRUE(f);
    // Sparse: 3 GiB measured in full.
    const std::int64_t three = 3LL * 1024 * 1024 * 1024;
    ASSERT_EQ(f->writeAt(three - 1, "x", 1), 1);
    f->close();
    EXPECT_EQ(platform::regularFileSize(at("big")), three);
    EXPECT_EQ(platform::regularFileSize(at("missing")), 0);
    EXPECT_EQ(platform::regularFileSize(widen(dir_)), 0);  // a directory
    EXPECT_TRUE(platform::pathExists(widen(dir_)));        // exists all the same
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(platform::regularFileSize(at("fifo")), 0);  // and does not block
}

TEST_F(FileTest, WorkFilesAreRegularFilesOnlyAndNoOpenBlocks) {
    using platform::FileKind;
    using platform::OpenMode;
    ASSERT_TRUE(vtest::writeFile(dir_ + "/regular", "r"));
    ASSERT_EQ(symlink("/dev/zero", (dir_ + "/zero").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_ + "/dir").c_str(), 0700), 0);
    struct Case {
        const char* name;
        OpenMode mode;
        FileKind kind;
        bool opens;
    };
    const Case cases[] = {
        {"regular", OpenMode::Read, FileKind::Regular, true},
        {"regular", OpenMode::Update, FileKind::Regular, true},
        {"regular", OpenMode::Write, FileKind::Regular, true},
        {"zero", OpenMode::Read, FileKind::Regular, false},
        {"zero", OpenMode::Update, FileKind::Regular, false},
        {"zero", OpenMode::Write, FileKind::Regular, false},
        {"zero", OpenMode::Read, FileKind::RegularOrDevice, true},
        {"zero", OpenMode::Write, FileKind::RegularOrDevice, true},
        {"fifo", OpenMode::Read, FileKind::Regular, false},
        {"fifo", OpenMode::Update, FileKind::Regular, false},
        {"fifo", OpenMode::Write, FileKind::Regular, false},
        {"fifo", OpenMode::Update, FileKind::RegularOrDevice, false},
        {"dir", OpenMode::Read, FileKind::Regular, false},
        {"dir", OpenMode::Update, FileKind::RegularOrDevice, false},
        {"dir", OpenMode::Write, FileKind::RegularOrDevice, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(c.mode)) +
                     " kind " + std::to_string(static_cast<int>(c.kind)));
        EXPECT_EQ(static_cast<bool>(platform::File::open(at(c.name), c.mode, c.kind)), c.opens);
    }
    EXPECT_EQ(vtest::readFile(dir_ + "/regular"), "");  // truncated by the Write row
}

// A block holds what fits its room, byte-exact, on the heap (small) and in
// mapped pages (large), and hands it over whole when moved.
// Threads that race for one lock path, each through its own open of the lock
// file, as processes do: the holder removes the file before it lets go, so a
// rival's open often finds the file being removed, and its lock on that
// file must not count. Never two holders at once, and the file is gone at
// the end.
TEST_F(FileTest, PathLockHasOneHolderAtATimeWhileHoldersComeAndGo) {
    const WideString lockPath = at("out.bin.lock");
    std::atomic<int> holders{0}, most{0}, taken{0}, busy{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                bool isBusy = false;
                auto lock = platform::PathLock::tryAcquire(lockPath, isBusy);
                if (!lock) {
                    busy += isBusy ? 1 : 0;
                    continue;
                }
                const int now = ++holders;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++taken;
                std::this_thread::yield();
                --holders;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(taken.load(), 0);
    EXPECT_GT(busy.load(), 0);
    EXPECT_FALSE(platform::pathExists(lockPath));
    // A lock file left by a holder that died is taken over.
    vtest::writeFile(dir_ + "/out.bin.lock", "");
    bool isBusy = true;
    EXPECT_TRUE(platform::PathLock::tryAcquire(lockPath, isBusy));
    EXPECT_FALSE(isBusy);
}

TEST(BlockTest, HoldsWhatFitsItsRoomAndMovesWhole) {
    for (const size_t capacity : {size_t{1}, size_t{1000}, size_t{64 * 1024}, size_t{1 << 20}}) {
        SCOPED_TRACE(capacity);
        std::string source(capacity + 100, '\0');
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 + 7);
        platform::Block b;
        ASSERT_TRUE(b.reserve(capacity));
        EXPECT_TRUE(b.empty());
        const size_t half = capacity / 2;
        EXPECT_EQ(b.append(source.data(), half), half);
        // The rest of the source is more than the room left: the block takes the room.
        EXPECT_EQ(b.append(source.data() + half, source.size() - half), capacity - half);
        EXPECT_EQ(b.append(source.data(), 1), 0u);
        platform::Block moved = std::move(b);
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(b.capacity(), 0u);
        ASSERT_EQ(moved.size(), capacity);
        EXPECT_EQ(std::string(moved.data(), moved.size()), source.substr(0, capacity));
        b = std::move(moved);
        EXPECT_EQ(std::string(b.data(), b.size()), source.substr(0, capacity));
        // A new reserve empties the block.
        ASSERT_TRUE(b.reserve(10));
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.capacity(), 10u);
        b.clear();
        EXPECT_EQ(b.capacity(), 0u);
    }
}

// A large block given back is taken again by the next reserve of its size,
// from any thread, and holds only what is appended to it then; nine given
// back leave the last eight kept, so that a size not asked for again goes.
TEST(BlockTest, ALargeBlockGivenBackIsTakenAgainBySameSizedReserves) {
    const size_t odd = (1 << 20) + 4096 + 17;  // a size no other test asks for
    platform::Block b;
    ASSERT_TRUE(b.reserve(odd));
    std::string first(odd, 'x');
    EXPECT_EQ(b.append(first.data(), first.size()), odd);
    const char* was = b.data();
    b.clear();
    const char* again = nullptr;
    std::thread other([&] {
        platform::Block c;
        ASSERT_TRUE(c.reserve(odd));
        EXPECT_TRUE(c.empty());
        EXPECT_EQ(c.append("abc", 3), 3u);
        EXPECT_EQ(std::string(c.data(), c.size()), "abc");
        again = c.data();
    });
    other.join();
    EXPECT_EQ(again, was);
    // Nine blocks of other sizes given back: the one of `odd` is freed, the
    // eight last ones are kept.
    std::vector<platform::Block> nine(9);
    for (size_t i = 0; i < nine.size(); ++i) ASSERT_TRUE(nine[i].reserve(odd + 1 + i));
    std::vector<const char*> given;
    for (platform::Block& n : nine) {
        given.push_back(n.data());
        n.clear();
    }
    for (size_t i = 1; i < nine.size(); ++i) {
        ASSERT_TRUE(nine[i].reserve(odd + 1 + i));
        EXPECT_EQ(nine[i].data(), given[i]) << i;
    }
    ASSERT_TRUE(nine[0].reserve(odd + 1));
    EXPECT_EQ(nine[0].capacity(), odd + 1);
}

TEST(EventTest, ManualResetHoldsWaitersUntilSet) {
    platform::ManualResetEvent e(false);
    std::atomic<int> through{0};
    std::thread a([&] {
        e.wait();
        ++through;
    }),
        b([&] {
            e.wait();
            ++through;
        });
    EXPECT_FALSE(e.waitFor(30));
    EXPECT_EQ(through, 0);
    e.set();
    a.join();
    b.join();
    EXPECT_EQ(through, 2);
    EXPECT_TRUE(e.waitFor(0));  // stays signalled
    e.reset();
    EXPECT_FALSE(e.isSet());
}

// Each post lets exactly one wait through: posts made before the waits are
// kept, a wait with none left sleeps until the next post, and two threads
// that hand the turn back and forth never lose or double one.
TEST(EventTest, SemaphoreLetsOneWaitThroughPerPost) {
    platform::Semaphore kept;
    kept.post();
    kept.post();
    std::atomic<int> through{0};
    std::atomic<bool> thirdPosted{false};
    bool thirdWasPosted = false;
    std::thread waiter([&] {
        for (int i = 0; i < 3; ++i) {
            kept.wait();
            if (i == 2) thirdWasPosted = thirdPosted.load();
            ++through;
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (through < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(through, 2);
    thirdPosted = true;
    kept.post();
    waiter.join();
    EXPECT_EQ(through, 3);
    EXPECT_TRUE(thirdWasPosted) << "a wait went through without a post";

    constexpr int kTurns = 2000;
    platform::Semaphore toB, toA;
    std::vector<char> order;  // written by whoever holds the turn
    std::thread b([&] {
        for (int i = 0; i < kTurns; ++i) {
            toB.wait();
            order.push_back('b');
            toA.post();
        }
    });
    for (int i = 0; i < kTurns; ++i) {
        order.push_back('a');
        toB.post();
        toA.wait();
    }
    b.join();
    ASSERT_EQ(order.size(), 2u * kTurns);
    for (size_t i = 0; i < order.size(); ++i)
        ASSERT_EQ(order[i], i % 2 ? 'b' : 'a') << "turn " << i;
}

std::uint32_t countUp(void* p) {
    ++*static_cast<std::atomic<int>*>(p);
    return 7;
}

TEST(PaliskTest, OnDemandThreadRunsOnceAfterStart) {
    std::atomic<int> runs{0};
    PALISK_HANDLE t = Thread_Create(countUp, 0, 0, &runs, PALISK_START_ON_DEMAND);
    ASSERT_NE(t, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(Thread_Start(t), PALISK_OK);
    EXPECT_EQ(Thread_Start(t), PALISK_BAD_STATE);
    EXPECT_EQ(Thread_WaitComplete(t), PALISK_OK);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(Thread_Stop(t), PALISK_OK);
    EXPECT_EQ(Thread_Release(t), PALISK_OK);
}

TEST(PaliskTest, StopBeforeStartEndsWithoutRunningAndBadArgumentsAreRefused) {
    std::atomic<int> runs{0};
    PALISK_HANDLE t = Thread_Create(countUp, 64 * 1024, 0, &runs, PALISK_START_ON_DEMAND);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Thread_Stop(t), PALISK_OK);
    EXPECT_EQ(Thread_WaitComplete(t), PALISK_OK);
    EXPECT_EQ(Thread_Release(t), PALISK_OK);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(Thread_Create(nullptr, 0, 0, nullptr, PALISK_START_ON_DEMAND), nullptr);
    EXPECT_EQ(Thread_Create(countUp, 0, 0, &runs, 9), nullptr);
    EXPECT_EQ(Thread_Create(countUp, 0, 5, &runs, PALISK_START_AT_ONCE), nullptr);
    EXPECT_EQ(Thread_Start(nullptr), PALISK_BAD_ARGUMENT);
    // Released without being started or waited for: never runs, never leaks.
    PALISK_HANDLE u = Thread_Create(countUp, 0, 0, &runs, PALISK_START_ON_DEMAND);
    EXPECT_EQ(Thread_Release(u), PALISK_OK);
    EXPECT_EQ(runs, 0);
}

}  // namespace
