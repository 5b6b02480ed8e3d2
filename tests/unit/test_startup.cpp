/*
 * Checks the work done before the proxy starts serving: reading the command line into global
 * settings, printing help, deriving and filling the feed file, claiming the PID file, switching
 * user and group, and a few small helpers. Work that can end the process, change its identity or
 * time zone, or leave option globals altered runs inside run_in_child, and the parent judges it by
 * exit status and captured output. Tests that set globals in the test process itself clear or
 * restore them afterwards, because later tests count on the defaults.
 */
#include "startup.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "global.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "test_support.h"

namespace
{

// A writable argv built from words; the program name comes first.
class Arguments
{
public:
    // The words are stored completely before the first pointer is taken. Growing storage_ moves
    // its strings, and a short string keeps its characters inside the object, so pointers
    // collected while inserting would dangle. For the same reason an object must not be copied:
    // the copy's pointers would still aim at the strings of the original.
    explicit Arguments(const std::vector<std::string>& words)
    {
        storage_.push_back("zelvantor");
        storage_.insert(storage_.end(), words.begin(), words.end());
        for (auto& word : storage_)
            pointers_.push_back(word.data());
        // C requires argv[argc] to be null. argc() counts storage_, so the terminator is left out:
        // the words "-t" and "64" give argc 3 and four pointers.
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

// Exit status of a child that reads the options and then checks what they
// left; 0 when both the status and the check hold.
CHILD_RESULT options_in_child(const std::vector<std::string>& words, int expected_status,
                              const std::function<bool()>& holds)
{
    // The settings are globals, so each list of words is read in a child of its own. The parent's
    // copies keep their defaults, which is what lets a case expect an untouched value such as
    // BLOCKSIZE == 8192.
    return run_in_child([&] {
        Arguments arguments(words);
        int status = options_read(arguments.argc(), arguments.argv());
        // _exit does not flush stdio buffers. Without this flush, help or version text still
        // buffered would be lost, and the callers' checks on out and err would see nothing.
        fflush(nullptr);
        // holds() runs only when the status matched. Both kinds of failure give 1, so the parent
        // cannot tell them apart; _exit also skips the exit handlers inherited from the test
        // program.
        _exit(status == expected_status && holds() ? 0 : 1);
    });
}

// Splits at newlines and drops them. A leading newline gives an empty first line, while a final
// one adds nothing: "a\nb" and "a\nb\n" both give two lines. Callers that care about the last
// newline therefore look at the text itself.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST(StartupOptions, EachOptionSetsItsSettingOrRefusesItsValue)
{
    // The longest host name that -M accepts and one character more, which must be refused rather
    // than cut.
    const std::string host255(255, 'a');
    const std::string host256(256, 'a');
    // One command line with its expected outcome. status is what options_read returns:
    // OPTIONS_CONTINUE to go on, 0 after help and 1 for a refused value. holds is evaluated in the
    // child after the reading; cases where only the status matters return true.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::function<bool()> holds;
        const char* what;
    };
    // Ignored values are recognised by the default staying in place. For example -z takes an
    // exponent: 16 gives 65536, while 40 would ask for 2^40 bytes and leaves the default of
    // 1048576, which is 2^20. Several cases check neighbouring settings too, so that a value
    // landing in the wrong one is noticed.
    const Case cases[] = {
        {{"-b", ":4096"},
         OPTIONS_CONTINUE,
         [] { return SND_BUF == 4096 && RCV_BUF == 8192 && BLOCKSIZE == 8192; },
         "-b drops empty pieces, so :4096 sets the send buffer"},
        {{"-b", "4096:16384"},
         OPTIONS_CONTINUE,
         [] { return SND_BUF == 4096 && RCV_BUF == 16384 && BLOCKSIZE == 16384; },
         "-b above 8192 raises BLOCKSIZE to the larger size"},
        {{"-b", "4096:4096"},
         OPTIONS_CONTINUE,
         [] { return BLOCKSIZE == 8192; },
         "-b at or below 8192 leaves BLOCKSIZE"},
        {{"-k", "1:2:3"},
         OPTIONS_CONTINUE,
         [] {
             return TCP_KEEPIDLE_TIME == 1 && TCP_KEEPINTVL_TIME == 2 && TCP_KEEPCNT_COUNTS == 3;
         },
         "-k sets the three keep-alive values"},
        {{"-k", "::5"},
         OPTIONS_CONTINUE,
         [] {
             // Splitting "::5" leaves a single piece, so 5 becomes the idle time although it was
             // written in the third place. The interval and the count keep their defaults, 75 and
             // 9.
             return TCP_KEEPIDLE_TIME == 5 && TCP_KEEPINTVL_TIME == 75 && TCP_KEEPCNT_COUNTS == 9;
         },
         "-k takes the first non-empty piece as the idle time"},
        {{"-t", "20000"},
         OPTIONS_CONTINUE,
         [] { return MAXTHREADS == 16384; },
         "-t above 16384 is ignored"},
        {{"-t", "64"}, OPTIONS_CONTINUE, [] { return MAXTHREADS == 64; }, "-t 64"},
        {{"-t", "0"}, OPTIONS_CONTINUE, [] { return MAXTHREADS == 16384; }, "-t 0 is ignored"},
        {{"-z", "16"},
         OPTIONS_CONTINUE,
         [] { return opt_stack == 65536 && max_opt_stack == 65536; },
         "-z 16 gives 2^16"},
        {{"-z", "40"},
         OPTIONS_CONTINUE,
         [] { return opt_stack == 1048576; },
         "-z beyond a usable stack is ignored"},
        {{"-C", "0"}, OPTIONS_CONTINUE, [] { return CLIENT_POOL_TIMEOUT == 1; }, "-C 0 is ignored"},
        {{"-C", "7", "-T", "3", "-o", "4", "-I", "30", "-d", "5"},
         OPTIONS_CONTINUE,
         [] {
             return CLIENT_POOL_TIMEOUT == 7 && THREAD_TIMEOUT == 3 && overload_factor == 4 &&
                    syncinterval == 30 && loglevel == 5;
         },
         "the plain numbers"},
        {{"-T", "abc"},
         OPTIONS_CONTINUE,
         [] { return THREAD_TIMEOUT == 0; },
         "a number that is not one reads as 0"},
        {{"-P", "0:0"},
         OPTIONS_CONTINUE,
         [] { return authflag == 1 && password_cachesize == 100 && password_cachexpire == 600; },
         "-P 0:0 turns cache lookups off and keeps the sizes"},
        {{"-P", "0:0", "-P", "50:30"},
         OPTIONS_CONTINUE,
         [] { return authflag == 0 && password_cachesize == 50 && password_cachexpire == 30; },
         "-P 50:30 sets the cache and turns lookups on"},
        {{"-P", "0:30"},
         OPTIONS_CONTINUE,
         [] { return authflag == 0 && password_cachesize == 100 && password_cachexpire == 600; },
         "-P without buckets is ignored"},
        {{"-P", "50:0"},
         OPTIONS_CONTINUE,
         [] { return password_cachesize == 100 && password_cachexpire == 600; },
         "-P without a lifetime is ignored"},
        {{"-P", "100"}, 1, [] { return true; }, "-P without ':'"},
        {{"-m", "/usr/lib/mods"},
         OPTIONS_CONTINUE,
         [] { return strcmp(moduledir, "/usr/lib/mods/") == 0; },
         "-m adds the slash"},
        {{"-m", "/usr/lib/mods/"},
         OPTIONS_CONTINUE,
         [] { return strcmp(moduledir, "/usr/lib/mods/") == 0; },
         "-m keeps a slash"},
        {{"-m", std::string(255, 'm')},
         OPTIONS_CONTINUE,
         [] { return strlen(moduledir) == 255 && moduledir[254] == 'm'; },
         "-m adds no slash beyond its buffer"},
        {{"-L", "127.0.0.1:3128"},
         OPTIONS_CONTINUE,
         [] { return strcmp(listenip, "127.0.0.1") == 0 && listenport == 3128; },
         "-L"},
        {{"-L", "123456789012345:80"},
         OPTIONS_CONTINUE,
         [] { return strcmp(listenip, "123456789012345") == 0 && listenport == 80; },
         "-L takes a 15-character address"},
        {{"-L", ":3128"},
         OPTIONS_CONTINUE,
         [] { return listenip[0] == '\0' && listenport == 3128; },
         "-L with a port only"},
        {{"-L", "127.0.0.1"}, 1, [] { return true; }, "-L without ':'"},
        {{"-L", "1234567890123456:80"}, 1, [] { return true; }, "-L with a 16-character address"},
        {{"-M", "masterhost"},
         OPTIONS_CONTINUE,
         [] { return slave == 0 && masterhost[0] == '\0'; },
         "-M without ':' is ignored"},
        {{"-M", "master.test:8080"},
         OPTIONS_CONTINUE,
         [] { return slave == 1 && strcmp(masterhost, "master.test") == 0 && masterport == 8080; },
         "-M"},
        {{"-M", host255 + ":80"},
         OPTIONS_CONTINUE,
         [] { return slave == 1 && strlen(masterhost) == 255; },
         "-M with a 255-character host"},
        {{"-M", host256 + ":80"}, 1, [] { return true; }, "-M with a 256-character host"},
        {{"-c", "a.xml", "-c", "b.xml", "-s", "s.xml"},
         OPTIONS_CONTINUE,
         [] { return strcmp(configfile, "b.xml") == 0 && strcmp(sectionfile, "s.xml") == 0; },
         "the last of a repeated option wins"},
        {{"-q", "-Y", "-f", "-c"},
         OPTIONS_CONTINUE,
         [] { return daemonize == 0 && configfile[0] == '\0'; },
         "unknown options and a missing value are ignored"},
        {{"-l", "n.log", "-a", "a.log", "-e",         "e.log", "-r",  "p.log", "-p",  "z.pid", "-u",
          "u",  "-g",    "g",  "-H",    "proxy.test", "-x",    "pam", "-S",    "a,b", "-E",    "c"},
         OPTIONS_CONTINUE,
         [] {
             return strcmp(logfile, "n.log") == 0 && strcmp(slogfile, "a.log") == 0 &&
                    strcmp(elogfile, "e.log") == 0 && strcmp(plogfile, "p.log") == 0 &&
                    strcmp(pidfile, "z.pid") == 0 && strcmp(username, "u") == 0 &&
                    strcmp(group, "g") == 0 && strcmp(proxyhost, "proxy.test") == 0 &&
                    strcmp(pamfile, "pam") == 0 && strcmp(syncsections, "a,b") == 0 &&
                    strcmp(nosyncsections, "c") == 0;
         },
         "the texts"},
        {{"-c", std::string(300, 'c')},
         OPTIONS_CONTINUE,
         [] { return strlen(configfile) == 255; },
         "a text is cut to its buffer"},
        {{"-h", "-L", "x"}, 0, [] { return true; }, "-h ends the reading at once"},
        {{"-L", "x", "-h"}, 1, [] { return true; }, "options act left to right"},
    };
    for (const auto& c : cases) {
        CHILD_RESULT result = options_in_child(c.words, c.status, c.holds);
        EXPECT_TRUE(result.exited && result.status == 0) << c.what;
        // Usage text goes to standard error after a refusal as well as after -h. The comparison
        // works both ways, so it also fails if an option that is merely ignored prints the help.
        // Reading words[0] requires each case to have at least one word.
        bool help_expected = c.status == 1 || c.words[0] == "-h";
        EXPECT_EQ(result.err.find("Usage: zelvantor [options]") != std::string::npos, help_expected)
            << c.what;
    }
}

TEST(StartupOptions, VersionPrintsOneLineOnStandardOutput)
{
    // The -h behind -v would print usage on standard error. The empty err below shows that -v
    // ended the reading before -h was reached.
    CHILD_RESULT result = options_in_child({"-v", "-h"}, 0, [] { return true; });
    // This status is the verdict of options_in_child, so 0 means that options_read returned the
    // expected 0.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Zelvantor - VERSION - 0.1.0 - BUILD - 1\n");
    EXPECT_EQ(result.err, "");
}

// Options act from left to right, so a final -h prints the values the earlier ones have just
// stored. The search strings include the closing parenthesis and the newline, so that a longer
// number or trailing text does not match.
TEST(StartupOptions, HelpShowsTheValuesSetBeforeIt)
{
    CHILD_RESULT result = options_in_child({"-T", "5", "-C", "6", "-b", "1:2", "-k", "3:4:5", "-d",
                                            "9", "-t", "64", "-P", "50:30", "-h"},
                                           0, [] { return true; });
    EXPECT_EQ(result.status, 0);
    const std::string& help = result.err;
    EXPECT_NE(help.find("wait for another connection (default: 5)\n"), std::string::npos);
    EXPECT_NE(help.find("presumed available (default: 6)\n"), std::string::npos);
    EXPECT_NE(help.find("Buffer sizes (default: 1:2)\n"), std::string::npos);
    EXPECT_NE(help.find("parameters (default: 3:4:5)\n"), std::string::npos);
    // The second newline covers the empty line that separates the options from the list of log
    // categories.
    EXPECT_NE(help.find("set log level (default: 9)\n\n"), std::string::npos);
    // The limits and defaults stay as they are whatever was set.
    EXPECT_NE(help.find("threads (less than: 16384)\n"), std::string::npos);
    EXPECT_NE(help.find("password_cache (default: 100:600)\n"), std::string::npos);
}

// Calls help_text in the test process without reading any options, so it expects the default
// values. This holds only while no other test leaves an option global changed here;
// options_in_child sees to that for the option tests.
TEST(StartupHelp, TextIsLineForLine)
{
    // Neighbouring literals without a comma between them form one long line. Adding a comma there
    // would split the entry and shift all later comparisons. Spaces at the end of a line are part
    // of the expected text.
    const std::vector<std::string> expected_head = {
        "",
        "Zelvantor: a filtering and caching forward proxy",
        "Zelvantor - VERSION - 0.1.0 - BUILD - 1",
        "Usage: ./zv [options]",
        "",
        " -c <file>            : location of config file (required)",
        " -s <file>            : location of section file (required)",
        " -l <file>            : file to log activity to (native log)",
        " -a <file>            : alternate format log file (access log)",
        " -e <file>            : alternate format log file (extended log)",
        " -H <hostname>        : proxy's hostname (overrides configuration file)",
        " -L <ip:port>         : specify address and port to listen on",
        " -M <host:port>       : master host and port to syncronize configuration from",
        " -S <sections>        : comma separated list of sections to syncronize from master "
        "(default: all sections)",
        " -E <sections>        : comma separated list of sections to not syncronize from master "
        "(default: none)",
        " -I <seconds>         : time interval between syncronization attempts to master",
        " -K <file>            : sync key file signing the configuration between master and "
        "slave",
        " -m <dir>             : module directory",
        " -p <file>            : PID file",
        " -u <username>        : run as alternate user",
        " -g <groupname>       : run in alternate group",
        " -x <pam>             : set the file containing PAM directives (default: zelvantor) ",
        " -P <size:age>        : set the maximum size and age of the password_cache (default: "
        "100:600)",
        " -t <max_threads>     : specify the maximum number of allowed concurrent threads (less "
        "than: 16384)",
        " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, sets "
        "the stack size to 1048576) ",
        " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another "
        "connection (default: 1)",
        " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be "
        "presumed available (default: 1)",
        " -b <SND_BUF:RCV_BUF>  : specify the TCP Send and Recieve Buffer sizes (default: "
        "8192:8192)",
        " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
        "parameters (default: 900:75:9)",
        " -o <overload_factor> : overload factor (default: 1)",
        " -f                   : don't daemonize (log written to stdout)",
        " -h                   : show this help, message and exit ",
        " -v                   : show zelvantor version, and exit ",
        " -d <level>           : set log level (default: 134217727)",
        "",
        " Add any of the following to specify logging detail:",
    };
    // The position in this list is the bit number, so the order matters: "requests" is 1 << 0 = 1
    // and "debug", the 28th entry, is 1 << 27 = 134217728. The default log level in the help,
    // 134217727, is the sum of the 27 entries before "debug".
    const std::vector<std::string> categories = {
        "requests",
        "network",
        "url filtering",
        "header filtering",
        "mime filtering",
        "cookie filtering",
        "redirections",
        "templates",
        "keyword filtering",
        "rewriting",
        "limits",
        "caching",
        "prefetching",
        "ICP",
        "forwarding",
        "config syncronization",
        "antivirus",
        "external parsers",
        "ICAP",
        "DNS blacklist",
        "URL blacklist",
        "URL commands",
        "modules",
        "security",
        "warnings",
        "errors",
        "profiles",
        "debug",
    };
    std::string text = help_text("./zv");
    std::vector<std::string> lines = lines_of(text);
    // Has to be an ASSERT: the loops below index lines by the expected counts and would read past
    // its end if the help were shorter.
    ASSERT_EQ(lines.size(), expected_head.size() + categories.size());
    for (size_t i = 0; i < expected_head.size(); i++)
        EXPECT_EQ(lines[i], expected_head[i]);
    for (size_t i = 0; i < categories.size(); i++) {
        char line[64];
        // The number is right-aligned in nine columns, which the largest value, 134217728, fills
        // exactly. The longest category makes a line of 34 characters, well inside the buffer.
        snprintf(line, sizeof line, " %9d = %s", 1 << i, categories[i].c_str());
        EXPECT_EQ(lines[expected_head.size() + i], line);
    }
    // lines_of hides whether the last line was ended, so the final newline needs its own check.
    EXPECT_EQ(text.back(), '\n');
    // -r is accepted by options_read and sets plogfile, but the help does not mention it.
    EXPECT_EQ(text.find(" -r "), std::string::npos);
}

TEST(StartupFeed, NameFollowsTheAccessLogOnlyWhenItFits)
{
    struct Case {
        std::string accesslog;
        std::string feed;
    };
    // The suffix ".txfeed" has 7 characters. 248 + 7 = 255 is the longest name that fits; 249 + 7
    // = 256 does not, and the result is then an empty name, not a shortened one that could point
    // at some other file.
    const Case cases[] = {
        {"/var/log/z/access.log", "/var/log/z/access.log.txfeed"},
        {"", ""},
        {std::string(248, 'a'), std::string(248, 'a') + ".txfeed"},
        {std::string(249, 'a'), ""},
    };
    for (const auto& c : cases) {
        s_strncpy(slogfile, c.accesslog.c_str(), sizeof slogfile);
        txfeed_derive();
        EXPECT_EQ(txfeed, c.feed) << c.accesslog;
    }
    // Both names are globals of the test process. Clearing them keeps later tests from starting
    // with an access log configured.
    slogfile[0] = txfeed[0] = '\0';
}

// Points the access log and the feed file into dir for one test.
class FeedFiles
{
public:
    // Members are initialised in the order of their declaration, so accesslog has to stay declared
    // before feed, which is built from it. The expected feed name is put together here without
    // txfeed_derive, so the tests can notice a wrong derivation.
    explicit FeedFiles(const TempDir& dir)
        : accesslog(dir.file("access.log")), feed(accesslog + ".txfeed")
    {
        s_strncpy(slogfile, accesslog.c_str(), sizeof slogfile);
        txfeed_derive();
    }
    // Clears the globals so that they do not name files in a directory that is gone. Tests declare
    // the TempDir first, so it outlives this object.
    ~FeedFiles() { slogfile[0] = txfeed[0] = '\0'; }
    const std::string accesslog;
    const std::string feed;
};

// Builds one access log record with url as the seventh field. The newline comes first, so the last
// record of a log is not terminated.
std::string access_line(const std::string& url)
{
    return "\n1700000000.123 5 127.0.0.1 TCP_MISS/200 6 GET " + url +
           " anonymous@127.0.0.1 DIRECT/127.0.0.1 text/html";
}

// The log mixes records that give a host with ones that must be passed over: the comment line, a
// URL without a port after its host, an overlong scheme, a host of 1024 characters and a line with
// too few fields. The last record is a good one, which shows that reading goes on after the bad
// ones.
TEST(StartupFeed, HoldsTheHostOfEveryUrlWithAPort)
{
    TempDir dir;
    FeedFiles files(dir);
    std::string log =
        "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
        "username peercode/peer mime\n";
    log += access_line("http://a.test:80/x");
    log += access_line("http://nohostport.test/x:80"); // no port after the host
    log += access_line("connect://b.test:443/");
    log += access_line("http://a.test:80/y"); // duplicates are kept
    log += access_line("averyveryverylongscheme://c.test:80/");
    log += access_line("ftp://" + std::string(1024, 'h') + ":21/");
    log += "\nshort line\n";
    log += access_line("ftp://d.test:21/");
    write_file(files.accesslog, log);

    create_feedlog();
    // Hosts keep the order of the log. Each has its newline in front, so the file starts with an
    // empty line and ends without a newline.
    EXPECT_EQ(read_file(files.feed), "\na.test\nb.test\na.test\nd.test");
}

TEST(StartupFeed, StopsAfterTenThousandAndOneHosts)
{
    TempDir dir;
    FeedFiles files(dir);
    std::string log;
    // Writes far more records than the limit allows. The numbered hosts make it visible where the
    // feed stopped.
    for (int i = 0; i < 20000; i++)
        log += access_line("http://h" + std::to_string(i) + ".test:80/");
    write_file(files.accesslog, log);

    create_feedlog();
    std::string feed = read_file(files.feed);
    std::vector<std::string> lines = lines_of(feed);
    // 10001 hosts, each preceded by a newline, split into one empty line plus 10001 names, h0 to
    // h10000. The ASSERT guards the access to lines[10001] below.
    ASSERT_EQ(lines.size(), 10002u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "h0.test");
    EXPECT_EQ(lines[10001], "h10000.test");
    EXPECT_NE(feed.back(), '\n');
}

TEST(StartupFeed, MissingAccessLogGivesAnEmptyFeedAndNoAccessLogNone)
{
    TempDir dir;
    {
        // The inner block ends the life of files, and its destructor clears both names. The second
        // create_feedlog call thus runs as if no access log had been given.
        FeedFiles files(dir);
        // Old content proves that the feed is emptied even when there is no log to read, so hosts
        // of an earlier run do not linger.
        write_file(files.feed, "old hosts");
        create_feedlog();
        EXPECT_EQ(read_file(files.feed), "");
        // Removed so that the directory is empty again and the last check can show that the second
        // call created no file.
        unlink(files.feed.c_str());
    }
    create_feedlog(); // no -a: no feed
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

std::string own_pid_line()
{
    return std::to_string(getpid()) + "\n";
}

// Returns a pid that no longer belongs to a process. The waitpid matters: until it is reaped, an
// exited child remains as a zombie and still answers as existing. The number stays unused only
// until the system hands it out again, so it should be used soon.
pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(StartupPidFile, StaleOrMissingFilesAreReplacedByTheOwnPid)
{
    TempDir dir;
    const std::string path = dir.file("z.pid");
    // None of these may count as a running instance. To kill(), 0 means the caller's process group
    // and -1 every process it may signal, so both would look alive if passed on. The own pid is
    // alive too, but it can only be left over from an earlier process with the same number.
    const std::string contents[] = {
        "", "garbage\n", "0\n", "-1\n", std::to_string(dead_pid()) + "\n", own_pid_line()};
    EXPECT_EQ(pid_check(path.c_str()), 0) << "no file";
    EXPECT_EQ(read_file(path), own_pid_line());
    for (const auto& content : contents) {
        write_file(path, content);
        EXPECT_EQ(pid_check(path.c_str()), 0) << content;
        EXPECT_EQ(read_file(path), own_pid_line()) << content;
    }
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    // Only the pid file: nothing written aside stays.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A pid file naming a running process makes pid_check return that pid and leave the file
// untouched. The checks before the kill are EXPECTs so that a failure still reaches the cleanup;
// an ASSERT would return and leave the sleeper behind.
TEST(StartupPidFile, LivePidRefusesTheStartAndKeepsTheFile)
{
    TempDir dir;
    const std::string path = dir.file("z.pid");
    pid_t sleeper = fork();
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    write_file(path, std::to_string(sleeper) + "\n");
    EXPECT_EQ(pid_check(path.c_str()), sleeper);
    EXPECT_EQ(read_file(path), std::to_string(sleeper) + "\n");
    kill(sleeper, SIGKILL);
    // Reaps the killed child so that no zombie stays with the test program.
    waitpid(sleeper, nullptr, 0);
}

TEST(StartupPidFile, ProcessOfAnotherUserCountsAsAlive)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    TempDir dir;
    // The child gives up root and must still be able to reach and write this directory. Otherwise
    // a result of 1 could mean an unwritable place, which pid_check reports with 1 as well,
    // instead of pid 1 being alive.
    chmod(dir.path().c_str(), 0777);
    const std::string path = dir.file("z.pid");
    write_file(path, "1\n"); // init: alive, and not ours to signal
    CHILD_RESULT result = run_in_child([&] {
        // The group has to change first, since after setuid the process may no longer call setgid
        // with a foreign group. Status 2 keeps a failed switch apart from a wrong answer of
        // pid_check.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(pid_check(path.c_str()) == 1 ? 0 : 1);
    });
    EXPECT_TRUE(result.exited && result.status == 0);
    EXPECT_EQ(read_file(path), "1\n");
}

TEST(StartupPidFile, UnwritablePlaceGivesOne)
{
    TempDir dir;
    // The directory in the path does not exist, so the file cannot be created. The result is
    // nonzero, as it is for a live pid.
    EXPECT_EQ(pid_check(dir.file("missing/z.pid").c_str()), 1);
}

TEST(StartupIdentity, UnknownNamesEndTheStart)
{
    // Pairs a function with the global buffer it reads its name from. The buffer is overwritten
    // only in the child, so the parent's group and username stay empty.
    struct Case {
        void (*fix)();
        char* name;
        size_t size;
        const char* message;
    };
    const Case cases[] = {
        {fix_gid, group, sizeof group, "getgrnam: unknown group\n"},
        {fix_uid, username, sizeof username, "getpwnam: unknown user\n"},
    };
    for (const auto& c : cases) {
        CHILD_RESULT result = run_in_child([&] {
            s_strncpy(c.name, "zv-no-such-name", c.size);
            // The lambda sets no exit status of its own; the status 1 and the message checked
            // below have to come from fix() ending the process.
            c.fix();
        });
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
    }
}

TEST(StartupIdentity, EmptyNamesAreFilledFromTheCurrentIdentity)
{
    CHILD_RESULT result = run_in_child([] {
        fix_gid();
        fix_uid();
        printf("%s:%s", group, username);
    });
    // The keyword struct is needed here: the global variable group hides the type of the same
    // name. The real ids are looked up in the parent, which has the same identity as the child had
    // at its start.
    struct group* gr = getgrgid(getgid());
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(gr, nullptr);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(result.out, std::string(gr->gr_name) + ":" + pw->pw_name);
}

TEST(StartupIdentity, RootBecomesUserAndGroupWithoutItsGroups)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr)
        GTEST_SKIP() << "no nobody/nogroup";
    CHILD_RESULT result = run_in_child([] {
        s_strncpy(username, "nobody", sizeof username);
        s_strncpy(group, "nogroup", sizeof group);
        // The group is switched while the process is still root; after fix_uid it would no longer
        // have the right to do so.
        fix_gid();
        fix_uid();
        // Besides the real and effective ids, the supplementary groups are searched for group 0.
        // Left in place, it would keep root's group access after the switch.
        gid_t groups[64];
        int count = getgroups(64, groups);
        bool root_group = false;
        for (int i = 0; i < count; i++)
            root_group = root_group || groups[i] == 0;
        uid_t uid = getpwnam("nobody")->pw_uid;
        gid_t gid = getgrnam("nogroup")->gr_gid;
        // The attempt to return to root has to fail. That shows the saved user id was changed too,
        // which getuid and geteuid alone cannot show.
        bool switched = getuid() == uid && geteuid() == uid && getgid() == gid &&
                        getegid() == gid && !root_group && setuid(0) != 0;
        _exit(switched ? 0 : 1);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.err;
}

TEST(StartupClock, OffsetPutsMktimeOfGmtDatesOnTheProgramClock)
{
    struct Case {
        const char* zone;
        int offset;
    };
    // Zone names of this form have their sign reversed: Etc/GMT+5 lies five hours west of
    // Greenwich. The offset is what must be added to GMT there, 5 * 3600 = 18000, and is negative
    // to the east. Neither zone has summer time, so the offset of today also fits the January
    // date.
    const Case cases[] = {{"UTC", 0}, {"Etc/GMT+5", 18000}, {"Etc/GMT-2", -7200}};
    for (const auto& c : cases) {
        CHILD_RESULT result = run_in_child([&] {
            // TZ belongs to the whole process, so it is changed in the child only.
            setenv("TZ", c.zone, 1);
            tzset();
            int offset = gmtoffset_get(time(nullptr));
            struct tm date = {};
            strptime("Thu, 01 Jan 2026 12:00:00 GMT", "%a, %d %b %Y %T GMT", &date);
            date.tm_isdst = -1;
            // timegm normalises the structure it is given and sets its tm_isdst, so it works on a
            // copy and leaves date as parsed for the two calls below.
            struct tm copy = date;
            time_t gmt = timegm(&copy);
            // Has to be set before local_mktime is called. With Etc/GMT+5, mktime takes 12:00 as
            // local time and lands 18000 seconds after the GMT instant; local_mktime must return
            // the GMT instant itself.
            gmtoffset = offset;
            bool holds =
                offset == c.offset && mktime(&date) == gmt + offset && local_mktime(&date) == gmt;
            _exit(holds ? 0 : 1);
        });
        EXPECT_TRUE(result.exited && result.status == 0) << c.zone;
    }
}

// clientid holds the next id to hand out: each call returns it and then advances. After UINT_MAX
// the counter goes on with 1, skipping 0. The test runs in the test process, so the old value is
// saved and put back.
TEST(StartupClientId, WrapsPastTheLargestIdToOneNeverZero)
{
    unsigned saved = clientid;
    clientid = 1;
    EXPECT_EQ(clientid_next(), 1u);
    EXPECT_EQ(clientid_next(), 2u);
    clientid = UINT_MAX;
    EXPECT_EQ(clientid_next(), UINT_MAX);
    EXPECT_EQ(clientid_next(), 1u);
    EXPECT_EQ(clientid_next(), 2u);
    clientid = saved;
}

TEST(StartupRlimit, UnlimitedStandsForMinusOne)
{
    struct Case {
        long current;
        long maximum;
        const char* text;
    };
    const Case cases[] = {
        {1024, 4096, "current: 1024  maximum: 4096"},
        {-1, 4096, "current: unlimited  maximum: 4096"},
        {1024, -1, "current: 1024  maximum: unlimited"},
        {-1, -1, "current: unlimited  maximum: unlimited"},
    };
    for (const auto& c : cases) {
        char* text = print_rlimit(c.current, c.maximum);
        EXPECT_STREQ(text, c.text);
        // The text is allocated for the caller, who has to free it.
        free(text);
    }
}

} // namespace
