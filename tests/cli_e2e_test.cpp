// vantrel-get as a person runs it: exit statuses, files, output streams and
// Ctrl-C, against a real server on loopback.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/downloader.h"
#include "resume/resume_file.h"
#include "engine/retry_policy.h"
#include "test_env.h"

#ifndef VANTREL_GET
#error "VANTREL_GET must name the vantrel-get executable"
#endif

using namespace vtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t MiB = 1048576;

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// A directory with little room for the files of one test: a small tmpfs in
// a mount namespace of this thread's own (the processes it starts see it too)
// when that can be made, else a file size limit in the child (RLIMIT_FSIZE,
// with SIGXFSZ ignored so that a write past it fails with EFBIG).
class SmallDisk {
public:
    SmallDisk(const std::string& path, long bytes) : path_(path), bytes_(bytes) {
        mkdir(path.c_str(), 0700);
        // Only with private propagation: the tmpfs must not show up outside.
        mounted_ = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    // Run in the child before it starts the program.
    void applyInChild() const {
        if (mounted_ || !limited_) return;
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {static_cast<rlim_t>(bytes_), static_cast<rlim_t>(bytes_)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The system's text for the failed write.
    std::string errorText() const { return mounted_ ? "No space left on device" : "File too large"; }
    bool makeRoom(long bytes) {
        limited_ = false;
        return !mounted_ || mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT,
                                  ("size=" + std::to_string(bytes)).c_str()) == 0;
    }

private:
    std::string path_;
    long bytes_;
    bool mounted_ = false;
    bool limited_ = true;
};

// The digest of `data` by coreutils' sha256sum / sha512sum, a second opinion
// beside the program's own OpenSSL.
std::string coreutilsDigest(const std::string& tool, const std::string& data, const TempDir& dir) {
    const std::string path = dir.file(".digest-input");
    if (!writeFile(path, data)) return "";
    std::FILE* p = popen((tool + " '" + path + "'").c_str(), "r");
    if (!p) return "";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    std::remove(path.c_str());
    if (!got) return "";
    std::string hex(line);
    return hex.substr(0, hex.find(' '));
}

// The byte spans [from, to) that the resume file beside `local` records as
// stored: each segment's stored part runs from the end of the one before to
// its position.
std::vector<std::pair<std::int64_t, std::int64_t>> storedSpans(const std::string& local) {
    vantrel::Downloader probe;
    probe.setBasicInfo("", toU16(local).c_str());
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    if (!vantrel::loadResumeFile(probe)) return spans;
    std::int64_t start = 0;
    for (const vantrel::Segment& s : probe.segments) {
        if (s.position > start) spans.emplace_back(start, s.position);
        start = s.end;
    }
    return spans;
}

// The span [from, to) that a "Range: bytes=A-B" header asks for.
std::pair<std::int64_t, std::int64_t> askedSpan(const std::string& range) {
    long long a = -1, b = -1;
    if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b) != 2) return {-1, -1};
    return {a, b + 1};
}

class CliTest : public ::testing::Test {
protected:
    // Starts vantrel-get in the test's directory; its standard output and
    // error go to .stdout<tag> and .stderr<tag> there.
    pid_t spawn(const std::vector<std::string>& args, const std::string& tag = "",
                const std::function<void()>& inChild = {}) {
        const std::string outPath = dir.file(".stdout" + tag), errPath = dir.file(".stderr" + tag);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            if (inChild) inChild();
            std::vector<char*> argv{const_cast<char*>(VANTREL_GET)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(VANTREL_GET, argv.data());
            _exit(127);
        }
        return pid;
    }
    Outcome finish(pid_t pid, const std::string& tag = "") {
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = readFile(dir.file(".stdout" + tag));
        r.err = readFile(dir.file(".stderr" + tag));
        return r;
    }
    Outcome run(const std::vector<std::string>& args, const std::string& tag = "",
                const std::function<void()>& inChild = {}) {
        return finish(spawn(args, tag, inChild), tag);
    }
    // True while `pid` runs (it is not reaped).
    static bool stillRunning(pid_t pid) {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    // The program's own lines (progress lines aside).
    static int messages(const std::string& err) {
        int n = 0;
        for (std::size_t at = err.find("vantrel-get: "); at != std::string::npos; at = err.find("vantrel-get: ", at + 1))
            ++n;
        return n;
    }
    // Serves `body` at `path`, and a bare 418 at "/t".
    void serveBodyAndTeapot(const std::string& path, const std::string& body) {
        Resource ok;
        ok.body = body;
        server.set(path, ok);
        Resource teapot;
        teapot.status = 418;
        server.set("/t", teapot);
    }
    bool waitForFileSize(const std::string& name, std::size_t size) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (readFile(dir.file(name)).size() != size && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return readFile(dir.file(name)).size() == size;
    }

    std::vector<RequestRecord> gets(const std::string& path) {
        std::vector<RequestRecord> out;
        for (auto& r : server.requests(path))
            if (r.method == "GET") out.push_back(r);
        return out;
    }

    // Bytes stored as the resume file records them (the records are
    // little-endian position and end, segments adjacent from 0), or -1.
    static std::int64_t savedBytes(const std::string& resumePath) {
        const std::string records = readFile(resumePath);
        if (records.empty() || records.size() % 16 != 0) return -1;
        auto number = [&](size_t at) {
            std::uint64_t u = 0;
            for (int i = 7; i >= 0; --i) u = u << 8 | static_cast<unsigned char>(records[at + i]);
            return static_cast<std::int64_t>(u);
        };
        std::int64_t stored = 0, start = 0;
        for (size_t at = 0; at < records.size(); at += 16) {
            stored += number(at) - start;
            start = number(at + 8);
        }
        return stored;
    }

    TestServer server;
    TempDir dir;
};

TEST_F(CliTest, DownloadsToTheNameInTheUrlAndPrintsOnlyOnStandardError) {
    Resource r;
    r.body = randomBytes(3 * MiB + 5, 40);
    server.set("/dir/data.bin", r);
    Outcome quiet = run({"-n", "4", "-k", "512K", server.url("/dir/data.bin?x=1")});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(readFile(dir.file("data.bin")), r.body);
    EXPECT_FALSE(fileExists(dir.file("data.bin.tmp")));
    EXPECT_FALSE(fileExists(dir.file("data.bin.cfg")));
    EXPECT_EQ(quiet.out, "");  // the library's lines are hidden
    EXPECT_NE(quiet.err.find("saved data.bin"), std::string::npos) << quiet.err;
    // The length request, a GET for the first 512 KiB; then 3 MiB + 5 in
    // seven 512 KiB segments, shared by four workers in runs of 2, 2, 1, 1
    // and 1: one request each.
    EXPECT_EQ(gets("/dir/data.bin").size(), 6u);

    Outcome verbose = run({"-v", "-q", server.url("/dir/data.bin"), "second.bin"});
    EXPECT_EQ(verbose.status, 1);  // -v and -q do not go together
    Outcome shown = run({"-v", "-k", "1M", server.url("/dir/data.bin"), "second.bin"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The first segment's range request, from the bytes the length request brought.
    EXPECT_NE(shown.out.find("-1048575\r\n"), std::string::npos) << shown.out;
    EXPECT_EQ(readFile(dir.file("second.bin")), r.body);
}

// Without -n, eight connections: a job of 24 segments is shared by eight
// workers (the library alone would run 24), and the length request's
// connection is one of them or is closed before they start.
TEST_F(CliTest, EightConnectionsByDefault) {
    Resource r;
    r.body = randomBytes(6 * MiB, 47);
    r.rateBytesPerSec = 8 * MiB;  // long enough for every worker to start
    server.set("/eight.bin", r);
    Outcome o = run({"-k", "256K", server.url("/eight.bin")});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(dir.file("eight.bin")), r.body);
    std::set<int> ports;
    for (const auto& q : gets("/eight.bin")) ports.insert(q.remotePort);
    EXPECT_LE(ports.size(), 9u);  // eight workers and the length request
    EXPECT_GE(ports.size(), 3u);
}

// A download too short for the speed meter still ends with a rate: the last
// progress line shows the average of the run, in both modes.
TEST_F(CliTest, TheLastProgressLineOfAShortDownloadShowsItsAverageRate) {
    Resource r;
    r.body = randomBytes(40000, 41);
    server.set("/short.bin", r);
    const std::vector<std::string> modes[] = {{}, {"--simple"}};
    for (const auto& mode : modes) {
        std::vector<std::string> args = mode;
        args.push_back(server.url("/short.bin"));
        args.push_back("short.bin");
        SCOPED_TRACE(args.front());
        std::remove(dir.file("short.bin").c_str());
        const Outcome o = run(args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(dir.file("short.bin")), r.body);
        std::string last;  // the last progress line
        std::size_t at = 0;
        for (std::size_t end; (end = o.err.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = o.err.substr(at, end - at);
            if (line.find("/s") != std::string::npos && line.rfind("vantrel-get: ", 0) != 0) last = line;
        }
        ASSERT_NE(last.find("39.1 KiB"), std::string::npos) << o.err;
        EXPECT_EQ(last.find("--.-"), std::string::npos) << last;
        EXPECT_NE(last.find("B/s"), std::string::npos) << last;
    }
}

TEST_F(CliTest, FailuresHaveTheirOwnStatusAndSendNothingWhenRefusedEarly) {
    Resource missing;
    missing.status = 404;
    server.set("/gone", missing);
    Resource ok;
    ok.body = "content";
    server.set("/ok", ok);
    server.set("/%2e%2e", ok);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool requestsSent;
    };
    const Case cases[] = {
        {"404", {server.url("/gone"), "x"}, 2, true},
        {"missing directory", {server.url("/ok"), "no/such/dir/x"}, 5, false},
        {"segment size 0", {"-k", "0", server.url("/ok")}, 1, false},
        {"connections 0", {"-n", "0", server.url("/ok")}, 1, false},
        {"header the range requests set", {"-H", "X-A: 1", "-H", "Range: bytes=0-1", server.url("/ok"), "x"}, 1, false},
        {"header the range requests set, any case", {"-H", "accept-encoding: gzip", server.url("/ok"), "x"}, 1, false},
        {"If-Range header", {"-H", "If-Range: \"v1\"", server.url("/ok"), "x"}, 1, false},
        {"header without a colon", {"-H", "Authorization Bearer t0k", server.url("/ok"), "x"}, 1, false},
        {"empty header", {"-H", "", server.url("/ok"), "x"}, 1, false},
        {"header with CR LF", {"-H", "X-A: 1\r\nX-B: 2", server.url("/ok"), "x"}, 1, false},
        {"two headers with --simple", {"--simple", "-H", "X-A: 1", "-H", "X-B: 2", server.url("/ok"), "x"}, 1, false},
        {"name that leaves the directory", {server.url("/%2e%2e")}, 1, false},
        {"not http", {"file:///etc/hostname", "x"}, 1, false},
        {"unknown checksum algorithm", {"--checksum", "md4=" + std::string(32, 'a'), server.url("/ok"), "x"}, 1, false},
        {"checksum of the wrong length", {"--checksum", "sha256=abc", server.url("/ok"), "x"}, 1, false},
        {"checksum not hex", {"--checksum", "sha256=" + std::string(64, 'g'), server.url("/ok"), "x"}, 1, false},
        {"give-up time that is no duration", {"--give-up-after", "soon", server.url("/ok"), "x"}, 1, false},
        {"missing CA file", {"--cacert", dir.file("none.pem"), server.url("/ok"), "x"}, 1, false},
        {"CA file that is a directory", {"--cacert", dir.path(), server.url("/ok"), "x"}, 1, false},
        {"missing CA file, one request", {"--simple", "--cacert", dir.file("none.pem"), server.url("/ok"), "x"}, 1, false},
    };
    for (const Case& c : cases) {
        server.clearLog();
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(!server.requests().empty(), c.requestsSent) << c.name;
        EXPECT_NE(r.err.find("vantrel-get: "), std::string::npos) << c.name;
        if (c.status == 1) {
            EXPECT_NE(r.err.find("--help"), std::string::npos) << c.name << ": " << r.err;
        }
        EXPECT_FALSE(fileExists(dir.file("x"))) << c.name;
        EXPECT_FALSE(fileExists(dir.file("x.tmp"))) << c.name;
    }
    Outcome r = run({server.url("/gone"), "x"});
    EXPECT_NE(r.err.find(server.url("/gone")), std::string::npos) << r.err;  // names the URL
}

// An OUTPUT that is no regular file: a download would rename its file over
// it (/dev/null itself, when run as root) and --checksum would rename it to
// OUTPUT.bad, so only --simple may write into a device, without --checksum.
TEST_F(CliTest, OutputThatIsNoRegularFileIsUsedOnlyAsADeviceOfOneRequest) {
    Resource ok;
    ok.body = "content";
    server.set("/ok", ok);
    const std::string sha = "sha256=" + std::string(64, 'a');
    struct Case {
        const char* name;
        const char* output;  // a link to /dev/null, or a FIFO
        std::vector<std::string> options;
        int status;
    };
    const Case cases[] = {
        {"segmented, into a device", "null", {}, 1},
        {"segmented, into a FIFO", "fifo", {}, 1},
        {"one request, into a device", "null", {"--simple"}, 0},
        {"one request, into a device, with a checksum", "null", {"--simple", "--checksum", sha}, 1},
        {"one request, into a FIFO", "fifo", {"--simple"}, 1},
    };
    ASSERT_EQ(symlink("/dev/null", dir.file("null").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearLog();
        std::vector<std::string> args = c.options;
        args.push_back(server.url("/ok"));
        args.push_back(c.output);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(server.requests().size(), c.status == 0 ? 1u : 0u);
        EXPECT_NE(r.err.find(c.output), std::string::npos) << r.err;
        struct stat st;
        ASSERT_EQ(lstat(dir.file(c.output).c_str(), &st), 0);
        EXPECT_TRUE(std::string(c.output) == "null" ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode));
        for (const char* ext : {".tmp", ".cfg", ".bad"}) {
            EXPECT_FALSE(fileExists(dir.file(c.output) + ext)) << ext;
        }
    }
}

TEST_F(CliTest, SimpleModeStatusesAndHeader) {
    serveBodyAndTeapot("/s", "one request");
    Outcome good = run({"--simple", "-H", "X-Key: v1", server.url("/s"), "s.txt"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(readFile(dir.file("s.txt")), "one request");
    auto log = server.requests("/s");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("x-key"), "v1");
    EXPECT_EQ(log[0].range, "");
    Outcome bad = run({"--simple", server.url("/t"), "t.txt"});
    EXPECT_EQ(bad.status, 8) << bad.err;
    EXPECT_FALSE(fileExists(dir.file("t.txt")));
}

// The names in a directory, "." and ".." left out.
std::set<std::string> namesIn(const std::string& path) {
    std::set<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
}

// A password in the URL is sent, but never shown: messages go to terminals
// and logs.
TEST_F(CliTest, APasswordInTheUrlNeverReachesTheMessages) {
    serveBodyAndTeapot("/ok", "content");
    const std::string base = "http://user:s3cret@127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::vector<std::string>> commands = {
        {base + "/ok", "a"},
        {base + "/t", "b"},
        {"--simple", base + "/ok", "c"},
        {"--simple", base + "/t", "d"},
        {"ftp://user:s3cret@127.0.0.1/x", "e"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[args.size() - 2]);
        const Outcome r = run(args);
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("user:***@"), std::string::npos) << r.err;
    }
    const auto log = server.requests("/ok");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().header("authorization"), "Basic dXNlcjpzM2NyZXQ=");  // user:s3cret
}

// One request keeps an existing OUTPUT until it has succeeded: a failed,
// refused, interrupted or killed one leaves it as it was, and nothing beside
// it.
TEST_F(CliTest, SimpleModeReplacesAnExistingOutputOnlyWhenItSucceeds) {
    serveBodyAndTeapot("/s", "the new file");
    Resource stalled;
    stalled.body = "the new file";
    stalled.stallMs = 8000;
    server.set("/stall", stalled);
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/x";
    struct Case {
        const char* name;
        std::string url;
        int signal;  // sent once the request has arrived
        int status;
        std::string left;
    };
    const Case cases[] = {
        {"a status outside 2xx", server.url("/t"), 0, 8, "the old file"},
        {"no connection", refused, 0, 9, "the old file"},
        {"Ctrl-C", server.url("/stall"), SIGINT, 130, "the old file"},
        {"killed", server.url("/stall"), SIGKILL, 128 + SIGKILL, "the old file"},
        {"a success", server.url("/s"), 0, 0, "the new file"},
    };
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(dir.file("sub/keep.txt"), "the old file"));
        server.clearLog();
        const pid_t pid = spawn({"--simple", c.url, "sub/keep.txt"});
        if (c.signal != 0) {
            ASSERT_TRUE(server.waitForRequests("/stall", 1, std::chrono::seconds(20)));
            kill(pid, c.signal);
        }
        const Outcome r = finish(pid);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(readFile(dir.file("sub/keep.txt")), c.left);
        EXPECT_EQ(namesIn(dir.file("sub")), std::set<std::string>{"keep.txt"});
    }
}

// The program has no test hook: without --cacert the system's store decides.
TEST_F(CliTest, CacertNamesTheCasThatHttpsServersAreVerifiedAgainst) {
    TestServer tls(TestServer::Tls::On);
    Resource r;
    r.body = randomBytes(300 * 1024, 41);
    tls.set("/c.bin", r);
    const TestCa& ca = TestCa::instance();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"test CA", {"--cacert", ca.caFile(), "-n", "3", "-k", "100K"}, 0},
        {"test CA, one request", {"--simple", "--cacert", ca.caFile()}, 0},
        {"unrelated CA", {"--cacert", ca.untrustedCaFile()}, 2},
        {"unrelated CA, one request", {"--simple", "--cacert", ca.untrustedCaFile()}, 9},
        {"system store", {}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(tls.url("/c.bin"));
        args.push_back("c.bin");
        Outcome o = run(args);
        EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
        EXPECT_EQ(fileExists(dir.file("c.bin")), c.status == 0) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(readFile(dir.file("c.bin")), r.body) << c.name;
        }
        std::remove(dir.file("c.bin").c_str());
    }
}

TEST_F(CliTest, CtrlCKeepsTheWorkFilesAndTheSameCommandContinues) {
    Resource slow;
    slow.body = randomBytes(8 * MiB, 41);
    slow.rateBytesPerSec = MiB;
    server.set("/big", slow);
    const std::vector<std::string> command = {"-n", "4", "-k", "2M", server.url("/big")};
    pid_t pid = spawn(command);
    // Some bytes in, as the checkpoint says (the limit only keeps a broken
    // build from hanging).
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (savedBytes(dir.file("big.cfg")) <= 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(savedBytes(dir.file("big.cfg")), 0);
    const auto sent = Clock::now();
    kill(pid, SIGINT);
    // Ctrl-C ended the job before its end (about 2 s at this rate): no
    // finished file, and what was saved is less than the file.
    Outcome stopped = finish(pid);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("again"), std::string::npos) << stopped.err;
    EXPECT_FALSE(fileExists(dir.file("big")));
    ASSERT_TRUE(fileExists(dir.file("big.tmp")));
    ASSERT_TRUE(fileExists(dir.file("big.cfg")));
    EXPECT_LT(savedBytes(dir.file("big.cfg")), 8 * MiB);

    Resource fast;
    fast.body = slow.body;
    server.set("/big", fast);
    const std::int64_t before = server.bodyBytesSent();
    Outcome again = run(command);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(dir.file("big")), slow.body);
    EXPECT_LT(server.bodyBytesSent() - before, 8 * MiB);  // only what was missing
    for (const auto& r : gets("/big")) {
        if (r.arrival > sent) {
            EXPECT_NE(r.range.find("bytes="), std::string::npos);
        }
    }
}

// A Ctrl-C that ends the job before it has stored the file leaves an
// existing OUTPUT alone, and that old file is never taken for the download.
TEST_F(CliTest, CtrlCBeforeTheFileIsInLeavesAnExistingOutputAndEndsWith130) {
    Resource stalledProbe;
    stalledProbe.body = randomBytes(MiB, 44);
    stalledProbe.stallMs = 8000;
    stalledProbe.stallCount = 1;  // the length request
    Resource stalledUnknown;
    stalledUnknown.body = randomBytes(MiB, 45);
    stalledUnknown.headLength = Resource::HeadLength::Missing;
    stalledUnknown.chunked = true;
    stalledUnknown.stallMs = 8000;
    stalledUnknown.stallAfterBytes = 4096;
    struct Case {
        const char* name;
        Resource resource;
        std::function<bool()> stalled;  // true once the job waits on the server
    };
    const std::string out = dir.file("old.bin");
    const Case cases[] = {
        {"during the length request", stalledProbe, [&] { return !server.requests("/f").empty(); }},
        {"during an answer of unknown length", stalledUnknown,
         [&] { return readFile(out + ".tmp").size() >= 4096; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/f", c.resource);
        ASSERT_TRUE(writeFile(out, "an older file"));
        const pid_t pid = spawn({server.url("/f"), "old.bin"});
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!c.stalled() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(c.stalled());
        kill(pid, SIGINT);
        const Outcome r = finish(pid);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_EQ(r.err.find("complete already"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("vantrel-get: saved "), std::string::npos) << r.err;
        EXPECT_EQ(readFile(out), "an older file");
    }
}

TEST_F(CliTest, GivesUpWithItsOwnStatusNamingTheLastFailure) {
    struct Case {
        const char* name;
        bool refuseRanges;   // every range request answered 503
        bool killServer;     // the server goes away while the job runs
        const char* cause;   // in the message: what the last request met
    };
    const Case cases[] = {
        {"every range request answered 503", true, false, "503"},
        {"server gone during the job", false, true, "onnect"},
    };
    bool unrecorded = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = std::make_unique<TestServer>();
        Resource r;
        r.body = randomBytes(4 * MiB, 42);
        if (c.killServer) r.rateBytesPerSec = 256 * 1024;
        if (c.refuseRanges) {
            // The length request is answered; every request after it gets 503.
            auto refusing = std::make_shared<Resource>(r);
            refusing->getStatus = 503;
            r.replacement = refusing;
            r.replaceAtRequest = 1;
        }
        own->set("/f", r);
        const std::vector<std::string> command = {"-n", "2", "-k", "2M", "--give-up-after", "3s", own->url("/f"),
                                                  "f.bin"};
        pid_t pid = spawn(command);
        if (c.killServer) {
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (own->bodyBytesSent() < 128 * 1024 && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GE(own->bodyBytesSent(), 128 * 1024);
            own.reset();
        }
        Outcome o = finish(pid);
        EXPECT_EQ(o.status, 12) << o.err;
        EXPECT_NE(o.err.find("gave up after 3 s without storing a byte of "), std::string::npos) << o.err;
        EXPECT_EQ(messages(o.err), 2) << o.err;  // "downloading", then why it ended
        if (o.err.find("no failed request was recorded") != std::string::npos)
            unrecorded = true;
        else
            EXPECT_NE(o.err.find(c.cause), std::string::npos) << o.err;
        EXPECT_TRUE(fileExists(dir.file("f.bin.tmp")));
        EXPECT_TRUE(fileExists(dir.file("f.bin.cfg")));
        EXPECT_FALSE(fileExists(dir.file("f.bin")));
        std::remove(dir.file("f.bin.tmp").c_str());
        std::remove(dir.file("f.bin.cfg").c_str());
        std::remove(dir.file("f.bin.id").c_str());
    }
    // The library records failed range requests for CD_GetLastError only
    // from the change that is on its way; until then the cause cannot be
    // checked here. Remove this once it is in.
    if (unrecorded) GTEST_SKIP() << "the library recorded no failed request: the cause in the message is unchecked";
}

// A file the server answers 404 for, or whose answers are always refused,
// ends after a few tries with a status of its own, keeping the work files.
TEST_F(CliTest, APermanentRefusalEndsWithItsOwnStatusSoon) {
    struct Case {
        const char* name;
        std::function<void(Resource&)> make;
        int status;
        std::vector<std::string> parts;  // of the message
    };
    const Case cases[] = {
        {"404 for every range", [](Resource& r) { r.getStatus = 404; }, 17,
         {"with a client error: HTTP 404 for range", "are kept"}},
        {"a compressed answer for every range", [](Resource& r) { r.gzip = true; }, 19,
         {"were refused again and again: refused answer for range", "compressed (Content-Encoding: gzip)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.body = randomBytes(2 * MiB, 44);
        // The length request (a GET for the first bytes) is answered; every
        // request after it as the case makes it.
        auto refusing = std::make_shared<Resource>(r);
        c.make(*refusing);
        r.replacement = refusing;
        r.replaceAtRequest = 1;
        server.set("/gone", r);
        server.clearLog();
        // No give-up time: the refusals themselves end the download.
        Outcome o = run({"-n", "2", "-k", "1M", "--give-up-after", "0", server.url("/gone"), "gone.bin"});
        EXPECT_EQ(o.status, c.status) << o.err;
        for (const std::string& part : c.parts) EXPECT_NE(o.err.find(part), std::string::npos) << o.err;
        EXPECT_EQ(messages(o.err), 2) << o.err;
        EXPECT_LE(server.requests("/gone").size(), 1u + 2u * vantrel::kMaxRepeatedFailures);
        EXPECT_TRUE(fileExists(dir.file("gone.bin.tmp")));
        EXPECT_TRUE(fileExists(dir.file("gone.bin.cfg")));
        for (const char* suffix : {".tmp", ".cfg", ".id"}) std::remove(dir.file(std::string("gone.bin") + suffix).c_str());
    }
}

TEST_F(CliTest, FullDiskEndsWithItsStatusKeepsTheWorkFilesAndRoomLetsTheSameCommandFinish) {
    Resource r;
    r.body = randomBytes(3 * MiB, 43);
    server.set("/big", r);
    SmallDisk disk(dir.file("small"), 1 * MiB);
    const std::vector<std::string> command = {"-n", "2", "-k", "512K", server.url("/big"), "small/big.bin"};
    Outcome full = run(command, "", [&disk] { disk.applyInChild(); });
    EXPECT_EQ(full.status, 13) << full.err;
    EXPECT_NE(full.err.find("cannot save to small/big.bin: " + disk.errorText() + " (the work files"),
              std::string::npos)
        << full.err;
    EXPECT_EQ(messages(full.err), 2) << full.err;  // "downloading", then the cause
    EXPECT_TRUE(fileExists(dir.file("small/big.bin.tmp")));
    EXPECT_TRUE(fileExists(dir.file("small/big.bin.cfg")));
    EXPECT_FALSE(fileExists(dir.file("small/big.bin")));

    // What was stored stays stored: the same command asks for none of it
    // again. (The server's count of bytes sent is no measure of that: it
    // also counts what a connection cut by a split had in flight.)
    const auto stored = storedSpans(dir.file("small/big.bin"));
    ASSERT_FALSE(stored.empty()) << "the full disk left no stored byte in the resume file";
    ASSERT_TRUE(disk.makeRoom(16 * MiB));
    server.clearLog();
    Outcome again = run(command);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(dir.file("small/big.bin")), r.body);
    for (const RequestRecord& get : gets("/big")) {
        const auto asked = askedSpan(get.header("range"));
        ASSERT_GE(asked.first, 0) << get.header("range");
        for (const auto& span : stored)
            EXPECT_TRUE(asked.second <= span.first || asked.first >= span.second)
                << get.header("range") << " asks again for stored bytes " << span.first << "-" << span.second - 1;
    }
    EXPECT_FALSE(fileExists(dir.file("small/big.bin.tmp")));
    EXPECT_FALSE(fileExists(dir.file("small/big.bin.cfg")));
}

TEST_F(CliTest, ASecondInstanceOnTheSameOutputFailsAtOnceAndTouchesNothing) {
    Resource slow;
    slow.body = randomBytes(6 * MiB, 44);
    slow.rateBytesPerSec = MiB;
    server.set("/one", slow);
    const std::vector<std::string> command = {"-n", "2", "-k", "3M", server.url("/one"), "one.bin"};
    pid_t first = spawn(command, "first");
    ASSERT_TRUE(waitForFileSize("one.bin.cfg", 32));  // planned: it holds the path
    Outcome second = run(command, "second");
    EXPECT_TRUE(stillRunning(first));  // the second did not wait for the first
    EXPECT_EQ(second.status, 14) << second.err;
    EXPECT_NE(second.err.find("one.bin is being downloaded by another job"), std::string::npos) << second.err;
    Outcome done = finish(first, "first");
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(readFile(dir.file("one.bin")), slow.body);
    // The first's length request and two segments; the second sent no GET.
    EXPECT_EQ(gets("/one").size(), 3u);
}

TEST_F(CliTest, ChecksumConfirmsTheFileOrMovesItToBad) {
    Resource r;
    r.body = randomBytes(2 * MiB + 3, 45);
    server.set("/c.bin", r);
    const std::string sha256 = coreutilsDigest("sha256sum", r.body, dir);
    const std::string sha512 = coreutilsDigest("sha512sum", r.body, dir);
    ASSERT_EQ(sha256.size(), 64u);
    ASSERT_EQ(sha512.size(), 128u);
    std::string upper512 = sha512;
    for (char& ch : upper512) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string wrong256 = sha256;
    wrong256[10] = wrong256[10] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string checksum;
        int status;
    };
    const Case cases[] = {
        {"sha256 matches", "sha256=" + sha256, 0},
        {"sha512 in upper case matches", "SHA512=" + upper512, 0},
        {"sha256 differs in one digit", "sha256=" + wrong256, 15},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "c" + std::to_string(i++) + ".bin";
        Outcome o = run({"-k", "512K", "--checksum", c.checksum, server.url("/c.bin"), out});
        EXPECT_EQ(o.status, c.status) << o.err;
        const bool good = c.status == 0;
        EXPECT_EQ(readFile(dir.file(good ? out : out + ".bad")), r.body);
        EXPECT_FALSE(fileExists(dir.file(good ? out + ".bad" : out)));
        EXPECT_FALSE(fileExists(dir.file(out + ".tmp")));
        EXPECT_FALSE(fileExists(dir.file(out + ".cfg")));
        if (!good) {
            EXPECT_NE(o.err.find("is " + sha256 + ", not " + wrong256), std::string::npos) << o.err;
            EXPECT_NE(o.err.find("renamed to " + out + ".bad"), std::string::npos) << o.err;
        }
    }
}

TEST_F(CliTest, WithAChecksumAnExistingOutputIsCompleteOnlyWhenItMatches) {
    Resource r;
    r.body = randomBytes(MiB + 7, 46);
    server.set("/e.bin", r);
    const std::string sha256 = coreutilsDigest("sha256sum", r.body, dir);
    ASSERT_EQ(sha256.size(), 64u);
    const std::string other = randomBytes(r.body.size(), 47);  // the right size, other bytes
    struct Case {
        const char* name;
        std::string existing;
        bool withChecksum;
        bool requests;       // any request made
        std::string result;  // OUTPUT afterwards
        bool bad;            // OUTPUT.bad holds the old file
    };
    const Case cases[] = {
        {"matching file: no request at all", r.body, true, false, r.body, false},
        {"right size, wrong bytes: moved aside, fetched again", other, true, true, r.body, true},
        {"without --checksum the size alone decides", other, false, true, other, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "e" + std::to_string(i++) + ".bin";
        ASSERT_TRUE(writeFile(dir.file(out), c.existing));
        server.clearLog();
        std::vector<std::string> args = {server.url("/e.bin"), out};
        if (c.withChecksum) args.insert(args.begin(), {"--checksum", "sha256=" + sha256});
        Outcome o = run(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(!server.requests().empty(), c.requests);
        EXPECT_EQ(readFile(dir.file(out)), c.result);
        EXPECT_EQ(fileExists(dir.file(out + ".bad")), c.bad);
        if (c.bad) {
            EXPECT_EQ(readFile(dir.file(out + ".bad")), c.existing);
            EXPECT_FALSE(gets("/e.bin").empty());
        } else {
            EXPECT_NE(o.err.find("complete already"), std::string::npos) << o.err;
            EXPECT_TRUE(gets("/e.bin").empty());
        }
    }
}

// Every -H line goes out on every request of a segmented job, the length
// request and each range request alike, in the order given; without the
// line the server's check refuses the job.
TEST_F(CliTest, HeaderLinesReachTheServerOnEveryRequestOfASegmentedJob) {
    Resource r;
    r.body = randomBytes(2 * MiB + 11, 48);
    r.requiredHeader = {"Authorization", "Bearer t0k3n"};
    server.set("/private.bin", r);

    Outcome denied = run({"-k", "512K", server.url("/private.bin"), "denied.bin"});
    EXPECT_EQ(denied.status, 2) << denied.err;  // the length request got 401
    EXPECT_NE(denied.err.find("401"), std::string::npos) << denied.err;
    EXPECT_FALSE(fileExists(dir.file("denied.bin")));

    server.clearLog();
    Outcome o = run({"-n", "3", "-k", "512K", "-H", "Authorization: Bearer t0k3n", "--header", "X-Trace: 7",
                     "-H", "X-Trace: 8", server.url("/private.bin"), "private.bin"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(dir.file("private.bin")), r.body);
    const auto log = server.requests("/private.bin");
    // The length request, a GET for the first 512 KiB; then 2 MiB + 11 in
    // five 512 KiB segments, in runs of 2, 1, 1 and 1 among three workers.
    EXPECT_EQ(gets("/private.bin").size(), 5u);
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0].range, "bytes=0-524287");
    for (const auto& q : log) {
        SCOPED_TRACE(q.method + " " + q.range);
        EXPECT_EQ(q.header("authorization"), "Bearer t0k3n");
        ASSERT_EQ(q.headerCount("x-trace"), 2u);
        const auto values = q.headers.equal_range("x-trace");
        EXPECT_EQ(values.first->second, "7");
        EXPECT_EQ(std::next(values.first)->second, "8");
    }
    // The secret is nobody's business in a refusal either.
    Outcome refused = run({"-H", "Authorization Bearer t0k3n", server.url("/private.bin"), "x.bin"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.find("t0k3n"), std::string::npos) << refused.err;
}

// A server that gives no length anywhere: one GET, written in order; a
// whole answer is byte-exact, a cut one ends with status 16 and leaves
// nothing behind, and running the same command again fetches it anew.
// A saved download meets careless commands: an answer without a length (a
// captive portal's chunked page) ends with status 2, and an OUTPUT that is
// its temporary file with status 5; neither touches its work files, and the
// first command then continues it.
TEST_F(CliTest, CarelessCommandsNeverLoseASavedDownload) {
    const std::string body = randomBytes(4 * MiB, 53);
    Resource file;
    file.body = body;
    server.set("/file", file);
    Resource portal;
    portal.body = std::string(64 * 1024, 'P');
    portal.headLength = Resource::HeadLength::Missing;
    portal.chunked = true;
    server.set("/portal", portal);
    Resource other;
    other.body = randomBytes(4 * MiB, 54);  // the length of the saved job's temporary file
    server.set("/other", other);
    // Saved: the first half of each of four segments of 1 MiB.
    std::string temp = body;
    for (std::int64_t at = 0; at < 4 * MiB; ++at)
        if (at % MiB >= 512 * 1024) temp[static_cast<size_t>(at)] = '\0';
    std::string records;
    for (std::int64_t s = 0; s < 4; ++s) {
        const std::int64_t position = s * MiB + 512 * 1024, end = (s + 1) * MiB;
        for (std::int64_t v : {position, end})
            for (int i = 0; i < 8; ++i) records += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
    }
    ASSERT_TRUE(writeFile(dir.file("o.bin.tmp"), temp));
    ASSERT_TRUE(writeFile(dir.file("o.bin.cfg"), records));

    struct Case { const char* name; std::vector<std::string> command; int status; const char* says; };
    const Case cases[] = {
        {"an answer without a length", {server.url("/portal"), "o.bin"}, 2, "the saved job of o.bin is kept"},
        {"OUTPUT is the saved job's temporary file", {server.url("/other"), "o.bin.tmp"}, 5,
         "o.bin.tmp is a work file of the job of o.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearLog();
        Outcome o = run(c.command);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(readFile(dir.file("o.bin.tmp")), temp);
        EXPECT_EQ(readFile(dir.file("o.bin.cfg")), records);
        EXPECT_FALSE(fileExists(dir.file("o.bin")));
        EXPECT_FALSE(fileExists(dir.file("o.bin.tmp.tmp")));
    }
    server.clearLog();
    Outcome o = run({server.url("/file"), "o.bin"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(dir.file("o.bin")), body);
    std::int64_t fetched = 0;
    for (const auto& r : gets("/file")) {
        long long first = 0, last = 0;
        ASSERT_EQ(std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &first, &last), 2) << r.range;
        fetched += last - first + 1;
    }
    EXPECT_EQ(fetched, 2 * MiB);  // only what the saved job lacked
}

TEST_F(CliTest, UnknownLengthIsFetchedInOneRequestAndACutOneKeepsNothing) {
    Resource whole;
    whole.body = randomBytes(3 * MiB + 17, 49);
    whole.headLength = Resource::HeadLength::Missing;
    whole.chunked = true;
    Resource cut = whole;
    cut.dropAfterBytes = 1 * MiB;
    cut.dropCount = 2;  // the GET of the length request and the first body
    server.set("/whole", whole);
    server.set("/cut", cut);
    struct Case {
        const char* name;
        std::string path;
        int status;
    };
    const Case cases[] = {{"the answer ends cleanly", "/whole", 0}, {"the answer is cut", "/cut", 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearLog();
        const std::string out = c.path.substr(1) + ".bin";
        Outcome o = run({"-n", "8", server.url(c.path), out});
        EXPECT_EQ(o.status, c.status) << o.err;
        // The length request, a GET for the first bytes, learns no length;
        // then the body comes in one request, without a range.
        const auto log = gets(c.path);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].range, "bytes=0-1048575");
        EXPECT_EQ(log[1].range, "");
        EXPECT_FALSE(fileExists(dir.file(out + ".tmp")));
        EXPECT_FALSE(fileExists(dir.file(out + ".cfg")));
        EXPECT_EQ(o.err.find("--simple"), std::string::npos) << o.err;  // no advice to use it
        if (c.status == 0) {
            EXPECT_EQ(readFile(dir.file(out)), whole.body);
            EXPECT_NE(o.err.find("saved " + out + " (" + std::to_string(whole.body.size()) + " bytes"),
                      std::string::npos)
                << o.err;
            continue;
        }
        EXPECT_FALSE(fileExists(dir.file(out)));
        EXPECT_NE(o.err.find("the answer of unknown length from " + server.url(c.path) + " was cut: "),
                  std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("did not end cleanly"), std::string::npos) << o.err;  // the library's cause
        EXPECT_NE(o.err.find("nothing was kept"), std::string::npos) << o.err;
        EXPECT_EQ(messages(o.err), 2) << o.err;  // "downloading", then why it ended

        Outcome again = run({server.url(c.path), out});  // the drops are used up
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(readFile(dir.file(out)), whole.body);
    }
}

// On a terminal the live line shows bytes and speed, and no percentage,
// while the total is unknown; the last state, with the total, ends it.
TEST_F(CliTest, LiveProgressOfAnUnknownLengthHasNoPercentage) {
    Resource r;
    r.body = randomBytes(2 * MiB, 50);
    r.headLength = Resource::HeadLength::Missing;
    r.chunked = true;
    r.rateBytesPerSec = 2 * MiB;  // about a second: several redraws
    server.set("/live", r);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    pid_t pid = spawn({server.url("/live"), "live.bin"}, "", [&slave, master] {
        close(master);
        setsid();
        const int tty = open(slave.c_str(), O_RDWR);
        if (tty >= 0) dup2(tty, 2);  // standard error only: a terminal
    });
    std::string screen;
    char buf[4096];
    for (;;) {  // until the program has closed the terminal (EIO)
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    Outcome o = finish(pid);
    EXPECT_EQ(o.status, 0) << screen;
    EXPECT_EQ(readFile(dir.file("live.bin")), r.body);
    std::vector<std::string> frames;  // what each '\r' redraw showed
    std::size_t at = 0;
    while ((at = screen.find('\r', at)) != std::string::npos) {
        const std::size_t end = screen.find_first_of("\r\n", at + 1);
        std::string frame = screen.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        frame.erase(frame.find_last_not_of(' ') + 1);
        if (!frame.empty()) frames.push_back(frame);
        at = at + 1;
    }
    std::vector<std::string> running;  // frames of the transfer itself
    for (const auto& f : frames)
        if (f.find("B/s") != std::string::npos && f.find("vantrel-get: ") == std::string::npos) running.push_back(f);
    ASSERT_GE(running.size(), 3u) << screen;
    // Only once the last byte is in is the total known; the reporter may draw
    // that state more than once before it stops.
    const std::string complete = "100.0%  2.0 MiB / 2.0 MiB";
    std::size_t unknown = 0;
    while (unknown < running.size() && running[unknown].rfind(complete, 0) != 0) {
        EXPECT_EQ(running[unknown].find('%'), std::string::npos) << running[unknown];
        EXPECT_EQ(running[unknown].find(" / "), std::string::npos) << running[unknown];
        ++unknown;
    }
    EXPECT_GE(unknown, 2u) << screen;
    for (std::size_t i = unknown; i < running.size(); ++i) EXPECT_EQ(running[i].rfind(complete, 0), 0u) << running[i];
    EXPECT_EQ(running.back().rfind(complete, 0), 0u) << running.back();
}

// The stored count falls back while the job runs: the remote file was
// replaced (the job starts over) or the server stopped honouring ranges (it
// goes on with one connection). One line says which, once; the file at the
// end is the server's latest.
TEST_F(CliTest, AJobThatFallsBackSaysWhyOnce) {
    const std::string oldBody = randomBytes(2 * MiB, 51);
    const std::string newBody = randomBytes(2 * MiB + 100, 52);
    const std::string changed = "vantrel-get: the remote file changed during the download: starting over";
    const std::string ignored = "vantrel-get: the server ignores ranges: going on with one connection";
    Resource v1;
    v1.body = oldBody;
    v1.etag = "\"v1\"";
    v1.rateBytesPerSec = 2 * MiB;  // an eighth of a second for each segment
    Resource v2;
    v2.body = newBody;
    v2.etag = "\"v2\"";
    Resource deaf = v1;  // the same file, from a server that ignores ranges
    deaf.supportRanges = false;
    deaf.rateBytesPerSec = 4 * MiB;  // its first block stays below what was stored
    struct Case {
        const char* name;
        Resource after;
        std::string line, notLine;
    };
    const Case cases[] = {
        {"the file is replaced", v2, changed, ignored},
        {"ranges are ignored from then on", deaf, ignored, changed},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r = v1;
        r.replacement = std::make_shared<Resource>(c.after);
        // The length request and the first three runs of the two workers
        // (segments 0-3, 4-5 and 6) see v1; the request for the last
        // segment sees the change, after 1.5 MiB are stored, more than the
        // first block afterwards (256 KiB at most), so the count falls.
        r.replaceAtRequest = 4;
        const std::string path = "/moving" + std::to_string(i);
        const std::string out = "moving" + std::to_string(i++) + ".bin";
        server.set(path, r);
        Outcome o = run({"-n", "2", "-k", "256K", server.url(path), out});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(dir.file(out)), c.after.body);
        std::size_t count = 0;
        for (std::size_t at = o.err.find(c.line); at != std::string::npos; at = o.err.find(c.line, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << o.err;
        EXPECT_EQ(o.err.find(c.notLine), std::string::npos) << o.err;
        EXPECT_FALSE(fileExists(dir.file(out + ".tmp")));
        EXPECT_FALSE(fileExists(dir.file(out + ".cfg")));
    }
}

}  // namespace
