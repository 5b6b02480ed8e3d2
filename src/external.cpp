/*
 * Runs an outside program on an HTTP message and folds its answer back into the connection. The
 * runner prepares argv, environment and pipes before fork, then feeds input and collects output in
 * one poll loop under a single deadline, and reaps or kills the child. On top of it the section
 * walks its rules in order: it builds each program's input from the current message, runs it, and
 * applies the parsed answer, so later rules see what earlier ones changed. A per-thread record of
 * the authentication pass links it to the request pass that follows.
 */
#include "external.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "access.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"
#include "registry.h"
#include "urlcommand.h"

namespace
{

// What a program may run for when no general entry says otherwise.
constexpr int DEFAULT_RUN_LIMIT = 60;

const char LEAD[] = "error: ";

// A descriptor closed when it goes out of scope, unless taken.
class Descriptor
{
public:
    Descriptor() = default;
    ~Descriptor() { reset(); }
    // A copy would close the same number twice, and by then another thread could own that number.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void set(int fd)
    {
        // Closing the old descriptor first lets an end be replaced in place, as pipe_open does
        // with a moved one.
        reset();
        fd_ = fd;
    }
    void reset()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A NULL-terminated string array for execve, built in the parent: the child
// of a multi-threaded process must not allocate.
class Strings
{
public:
    void add(std::string text) { items_.push_back(std::move(text)); }
    size_t size() const { return items_.size(); }
    const std::string& front() const { return items_.front(); }
    // The pointers lead into the stored strings, so they hold only until the next add: growth of
    // the vector moves the strings, and a short text lives inside the string object itself. Call
    // this once the last string is in.
    char* const* terminated()
    {
        pointers_.clear();
        for (std::string& item : items_)
            pointers_.push_back(item.data());
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::vector<std::string> items_;
    std::vector<char*> pointers_;
};

// Seconds a program may run. A configured value of zero or less counts as unset: 5 gives 5, 0
// gives DEFAULT_RUN_LIMIT.
int run_limit(CONNECTION_T* connection)
{
    if (connection == nullptr || general_section == nullptr) return DEFAULT_RUN_LIMIT;
    int limit = general_section->timeout_get(connection);
    return limit > 0 ? limit : DEFAULT_RUN_LIMIT;
}

// The environment holds no PATH, and execvp would search the proxy's own: a
// bare name is looked up in the system's default path instead.
std::string program_path(const std::string& word)
{
    if (word.find('/') != std::string::npos) return word;
    // The first call only asks for the size, which counts the terminating NUL; the resize below
    // drops it again. "/bin:/usr/bin" gives 14, and the string ends up 13 long.
    size_t length = confstr(_CS_PATH, nullptr, 0);
    std::string path(length, '\0');
    if (length == 0 || confstr(_CS_PATH, path.data(), length) == 0) return word;
    path.resize(length - 1);
    size_t start = 0;
    // With "<=" an empty last element is visited too. After the final one, end is path.size(), so
    // start becomes one more than that and the loop stops.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string directory = path.substr(start, end - start);
        // An empty element of a search path stands for the current directory.
        std::string candidate = (directory.empty() ? "." : directory) + "/" + word;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return word;
}

// A pipe whose ends are close-on-exec and above the standard descriptors, so
// that the child's dup2 onto 0 and 1 can never overwrite the other end.
bool pipe_open(Descriptor* read_end, Descriptor* write_end)
{
    int fds[2];
    // Close-on-exec is set at creation, not by a later fcntl, so a program another thread starts
    // in between does not inherit the ends.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end->set(fds[0]);
    write_end->set(fds[1]);
    for (Descriptor* end : {read_end, write_end}) {
        // Low numbers turn up when the proxy itself runs with a standard descriptor closed. If the
        // read end were 0, dup2(0, 0) in the child would do nothing and leave close-on-exec set,
        // and the program would start without its input.
        if (end->get() > STDERR_FILENO) continue;
        int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return false;
        end->set(moved);
    }
    return true;
}

// poll only says that some room is left in the pipe. A blocking write of a larger chunk would
// stall while the program, itself stuck writing output nobody reads, never drains it.
void nonblocking_set(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Everything the child needs, made before fork.
struct CHILD_SETUP {
    std::string path;
    Strings argv;
    Strings envp;
    int input = -1;
    int output = -1;
    int descriptor_limit = 0;
    sigset_t empty_mask;
    struct sigaction default_action;
};

// Runs in the child of fork: async-signal-safe calls only. The program
// starts with default signal handling, in a process group of its own so that
// a time-out also reaches what it started.
[[noreturn]] void child_run(CHILD_SETUP& setup, char* const* argv, char* const* envp)
{
    // The parent makes the same call after fork, so the group exists soon whichever of the two
    // runs first.
    setpgid(0, 0);
    // execve resets caught signals by itself but keeps ignored ones ignored, so a signal the proxy
    // ignores would stay ignored in the program.
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &setup.default_action, nullptr);
    // Must come after the loop above: a signal that arrived while all were blocked is delivered
    // here and must meet the default action, not a handler of the proxy. The mask also survives
    // execve, so the program would otherwise start with everything blocked.
    sigprocmask(SIG_SETMASK, &setup.empty_mask, nullptr);
    // The copies dup2 makes do not carry close-on-exec, so 0 and 1 stay open across execve while
    // the original ends go.
    if (dup2(setup.input, STDIN_FILENO) < 0 || dup2(setup.output, STDOUT_FILENO) < 0) _exit(1);
    // Falls back to closing one by one where the kernel has no close_range.
    if (close_range(STDERR_FILENO + 1, ~0u, 0) != 0)
        for (int fd = STDERR_FILENO + 1; fd < setup.descriptor_limit; fd++)
            close(fd);
    execve(setup.path.c_str(), argv, envp);
    // _exit skips the exit handlers and stdio buffers copied from the proxy. The parent sees a
    // program that could not be started as exit status 1 with no output.
    _exit(1);
}

void environment_build(CONNECTION_T* connection, Strings* envp)
{
    if (connection == nullptr) return;
    for (const auto& [name, value] : connection->variables) {
        // Such a name would read as another variable or none.
        if (name.empty() || name.find('=') != std::string::npos) continue;
        envp->add(name + "=" + value);
    }
}

// The input file of mode 1: "%s/%s" of the temporary directory and a unique
// name. Empty when it could not be made.
std::string input_file_make(Filebuf* input, const char* command)
{
    std::string directory;
    if (general_section != nullptr) {
        // The lock covers only the copy of the directory name; the file work below runs without
        // it.
        ReadLock lock(*general_section);
        directory = *general_section->tempdir;
    }
    // mkostemp replaces the six X in place, so path holds the real name afterwards.
    std::string path = directory + "/zvXXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        putlog_system(LOGLEVEL_EXTERNAL, LEAD, "mkostemp", errno, "external_exec",
                      "no input file for %s in %s", command, directory.c_str());
        return "";
    }
    // No input or an empty one still yields a file, an empty one, because its name is passed to
    // the program either way. A short write counts as a failure.
    bool written = input == nullptr || input->size == 0 || input->Save(fd) == input->size;
    close(fd);
    if (!written) {
        putlog(LOGLEVEL_EXTERNAL, "%scould not write the input file %s for %s", LEAD, path.c_str(),
               command);
        unlink(path.c_str());
        return "";
    }
    return path;
}

// Why pipes_run stopped. A failed poll or read also counts as output_ended, so the caller still
// waits for the exit status and keeps what was read.
enum class PipesEnd { output_ended, deadline, too_long };

// Feeds the input pipe and collects the output pipe until the output ends,
// the deadline passes or the output would grow past cap bytes. A program
// that stops reading its input early still has its output read to the end.
PipesEnd pipes_run(Descriptor* to_child, Descriptor* from_child, const Filebuf* feed,
                   long long deadline, uint64_t cap, Filebuf* output)
{
    std::vector<char> block(BLOCKSIZE > 0 ? BLOCKSIZE : 8192);
    // Bytes of feed already written. With blocks of 8192, a feed of 20000 bytes goes out as 8192,
    // 8192 and 3616 when the pipe takes each chunk whole; a partial write just advances by what
    // was taken.
    int fed = 0;
    if (to_child->open()) nonblocking_set(to_child->get());
    nonblocking_set(from_child->get());
    for (;;) {
        // Worked out anew on each round, so interrupted or short polls do not extend the run.
        long long left = deadline - monotonic_ms();
        if (left <= 0) return PipesEnd::deadline;
        struct pollfd watched[2] = {{from_child->get(), POLLIN, 0}, {to_child->get(), POLLOUT, 0}};
        int ready = poll(watched, to_child->open() ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            putlog_system(LOGLEVEL_EXTERNAL, LEAD, "poll", errno, "external_exec",
                          "program output abandoned");
            return PipesEnd::output_ended;
        }
        // A time-out or a signal: the top of the loop decides whether time is left.
        if (ready <= 0) continue;
        // Any event leads to a read, a hang-up too: data may still be in the pipe, and only a read
        // of 0 shows that it is drained and that every write end is closed, including those
        // inherited by processes the program started.
        if (watched[0].revents) {
            ssize_t got = read(from_child->get(), block.data(), block.size());
            // The output never exceeds cap, so the subtraction cannot wrap. With cap 10000 and
            // 8192 bytes held, a read of 1808 still fits and 1809 ends the run.
            if (got > 0 && static_cast<uint64_t>(got) > cap - static_cast<uint64_t>(output->size))
                return PipesEnd::too_long;
            if (got > 0)
                output->Add(block.data(), static_cast<int>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                return PipesEnd::output_ended;
        }
        if (to_child->open() && watched[1].revents) {
            ssize_t sent = -1;
            // Once the reader is gone, sent stays -1 and the pipe is closed below without a write.
            if (!(watched[1].revents & (POLLERR | POLLHUP))) {
                size_t chunk = std::min(block.size(), static_cast<size_t>(feed->size - fed));
                sent = write(to_child->get(), feed->data + fed, chunk);
                if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            }
            if (sent > 0) fed += static_cast<int>(sent);
            // Closing after the last byte is what gives the program its end of input; one that
            // reads to the end would otherwise wait until the deadline.
            if (sent <= 0 || fed == feed->size) to_child->reset();
        }
    }
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int status_of(int wait_status)
{
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Waits for the child until the deadline: 1 when it ended (*status set), 0
// when it is still running, -1 when it cannot be waited for.
int child_wait(pid_t pid, long long deadline, int* status)
{
    // waitpid has no time-out, so the child is polled with growing pauses: 1, 2, 4, 8, 16, then 20
    // ms each. A program that ends right after its output is noticed quickly.
    int pause_ms = 1;
    for (;;) {
        int wait_status = 0;
        pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) {
            *status = status_of(wait_status);
            return 1;
        }
        if (done < 0 && errno != EINTR) {
            putlog_system(LOGLEVEL_EXTERNAL, LEAD, "waitpid", errno, "external_exec",
                          "exit status unknown");
            return -1;
        }
        // Tested after waitpid, so a child that has already ended is reaped with its real status
        // even when the deadline has just passed.
        if (done == 0 && monotonic_ms() >= deadline) return 0;
        if (done == 0) {
            struct timespec pause = {0, pause_ms * 1000000L};
            nanosleep(&pause, nullptr);
            pause_ms = std::min(pause_ms * 2, 20);
        }
    }
}

// Kills the child's process group and reaps the child, so no zombie is left. The wait has no
// deadline because SIGKILL can be neither caught nor ignored.
void child_kill(pid_t pid)
{
    // Before its own setpgid the child is not yet a group leader.
    if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
    int wait_status;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

Filebuf* external_exec(CONNECTION_T* connection, const char* command, Filebuf* input, int mode,
                       int* status)
{
    int ignored_status;
    if (status == nullptr) status = &ignored_status;
    *status = -1;
    putlog(LOGLEVEL_DEBUG, "executing %s", command);

    CHILD_SETUP setup;
    char** words = cmdline_parse(command);
    for (char** word = words; *word != nullptr; word++)
        setup.argv.add(*word);
    array_free(words);
    if (setup.argv.size() == 0) {
        putlog(LOGLEVEL_EXTERNAL, "%sempty command line", LEAD);
        return nullptr;
    }
    setup.path = program_path(setup.argv.front());
    environment_build(connection, &setup.envp);
    int limit = run_limit(connection);
    // One deadline covers the whole run: making the input file, the exchange over the pipes and
    // the wait for the exit. A limit of 60 puts it 60000 ms ahead.
    long long deadline = monotonic_ms() + static_cast<long long>(limit) * 1000;

    // Two pipes, each with a child's end and a proxy's end. Being Descriptors, they are closed on
    // every early return below.
    Descriptor child_input, to_child, from_child, child_output;
    if (!pipe_open(&child_input, &to_child) || !pipe_open(&from_child, &child_output)) {
        putlog_system(LOGLEVEL_EXTERNAL, LEAD, "pipe2", errno, "external_exec", "could not run %s",
                      command);
        return nullptr;
    }
    std::string input_path;
    if (mode == EXTERNAL_INPUT_FILE) {
        input_path = input_file_make(input, command);
        if (input_path.empty()) return nullptr;
        // Has to precede terminated() below, which fixes the argument pointers.
        setup.argv.add(input_path);
    }
    setup.input = child_input.get();
    setup.output = child_output.get();
    long open_max = sysconf(_SC_OPEN_MAX);
    // Used only when close_range fails in the child. 1024 stands in when the system reports no
    // limit.
    setup.descriptor_limit = open_max > 0 ? static_cast<int>(open_max) : 1024;
    sigemptyset(&setup.empty_mask);
    setup.default_action = {};
    setup.default_action.sa_handler = SIG_DFL;
    char* const* argv = setup.argv.terminated();
    char* const* envp = setup.envp.terminated();

    // No handler of the proxy may run in the child before its signals are
    // reset.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = fork();
    if (pid == 0) child_run(setup, argv, envp);
    // Saved at once, since the calls before the log line may change errno.
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The proxy must drop its copies of the child's ends. While it held the write end of the
    // output pipe itself, reading would never reach the end.
    child_input.reset();
    child_output.reset();
    if (pid < 0) {
        putlog_system(LOGLEVEL_EXTERNAL, LEAD, "fork", fork_error, "external_exec",
                      "could not run %s", command);
        if (!input_path.empty()) unlink(input_path.c_str());
        return nullptr;
    }
    // Repeats the child's own setpgid so that child_kill can reach the group even if the child has
    // not run yet. It fails harmlessly once the child has called execve, as the child made the
    // group before that.
    setpgid(pid, pid);

    auto* output = new Filebuf();
    bool feeding = mode == EXTERNAL_INPUT_STDIN && input != nullptr && input->size > 0;
    // With nothing to send, or with the input in a file, the program finds its standard input at
    // the end immediately.
    if (!feeding) to_child.reset();
    uint64_t cap = std::min(connection_download_cap(connection), FILEBUF_SIZE_MAX);
    PipesEnd end = pipes_run(&to_child, &from_child, input, deadline, cap, output);
    to_child.reset();
    from_child.reset();
    // A program that closes its output but keeps running is waited for until the same deadline,
    // then killed and its output dropped. If child_wait returns -1, the output is kept and *status
    // stays -1.
    int waited = end == PipesEnd::output_ended ? child_wait(pid, deadline, status) : 0;
    if (waited == 0) {
        child_kill(pid);
        *status = 128 + SIGKILL;
        if (end == PipesEnd::too_long)
            putlog(LOGLEVEL_EXTERNAL, "%s%s wrote more than %llu bytes, killed", LEAD, command,
                   static_cast<unsigned long long>(cap));
        else
            putlog(LOGLEVEL_EXTERNAL, "%s%s still running after %d seconds, killed", LEAD, command,
                   limit);
        delete output;
        output = nullptr;
    }
    // Removed only after the run, since the program may open the file at any moment of it.
    if (!input_path.empty()) unlink(input_path.c_str());
    return output;
}

// ---------------------------------------------------------------------------
// The "external" section

ExternalSection* external_section = nullptr;

namespace
{

// The header names through which a program sets the user and the profiles, compared without regard
// to case.
bool identity_line(const std::string& name)
{
    return strcasecmp(name.c_str(), "X-username") == 0 ||
           strcasecmp(name.c_str(), "X-profiles") == 0;
}

// The rules a request's AUTH pass ran, so its REQMOD pass leaves them out:
// a program's change is applied once. Both passes run on one thread, one
// right after the other.
struct AUTH_PASS {
    const CONNECTION_T* connection = nullptr;
    unsigned clientid = 0;
    int request = -1;
    std::vector<int> ran;

    // The address alone would not do: one connection carries several requests, and a later
    // connection may get the same address. The client id and request number tell these apart.
    bool of(const CONNECTION_T* c) const
    {
        return connection == c && clientid == c->clientid && request == c->requests;
    }
};
thread_local AUTH_PASS auth_pass;

// Order on the program's input: request head, response head, body, the heads only as prepend asks.
// The caller owns the result.
Filebuf* input_build(const CONNECTION_T* connection, const Filebuf* body, int prepend)
{
    auto* input = new Filebuf();
    if ((prepend & EXTERNAL_PREPEND_REQUEST) && connection->request != nullptr) {
        std::string head = external_head_scrubbed(connection->request->raw);
        input->Add(head.data(), static_cast<int>(head.size()));
    }
    if ((prepend & EXTERNAL_PREPEND_RESPONSE) && connection->response != nullptr) {
        std::string head = external_head_scrubbed(connection->response->raw);
        input->Add(head.data(), static_cast<int>(head.size()));
    }
    if (body != nullptr && body->size > 0) input->Add(body->data, body->size);
    return input;
}

// The identity lines of a program's answer, honoured whatever its status,
// then removed so that they are never forwarded.
void identity_apply(CONNECTION_T* connection, HEADER* head)
{
    for (const HTTP_HEADER& line : head->headers) {
        if (strcasecmp(line.name.c_str(), "X-username") == 0) {
            putlog(LOGLEVEL_DEBUG, "external: external parser sent X-username: %s",
                   line.value.c_str());
            free(connection->username);
            connection->username = xstrdup(line.value.c_str());
            // A response program names the user after the request was
            // counted: the records follow it.
            connection->logentry.username = line.value;
            connection->variables["USERNAME"] = line.value;
        } else if (strcasecmp(line.name.c_str(), "X-profiles") == 0) {
            putlog(LOGLEVEL_DEBUG, "external: external parser sent X-profiles: %s",
                   line.value.c_str());
            // The list adds to the profiles and never replaces them: "a, b,a" adds a and b once
            // each, and empty pieces are dropped. Rules later in the same pass are matched against
            // the extended list.
            for (const std::string& piece : StringList(line.value, ',')) {
                std::string name(blanks_trim(piece));
                if (!name.empty() && !connection->profiles.has(name))
                    connection->profiles.push_back(name);
            }
        }
    }
    // Done after the loop, because erasing inside it would invalidate the iteration.
    std::erase_if(head->headers, [](const HTTP_HEADER& line) { return identity_line(line.name); });
}

// Steps 3 to 5 of one run: the answer replaces the message when the program
// exited 0.
void answer_apply(CONNECTION_T* connection, Filebuf* body, const Filebuf* output, int status)
{
    EXTERNAL_ANSWER answer = external_answer_parse(output);
    if (answer.head == nullptr) {
        bool response = output->size >= 5 && memcmp(output->data, "HTTP/", 5) == 0;
        putlog(LOGLEVEL_EXTERNAL, "error: external parser sent null or invalid %s headers",
               response ? "response" : "request");
        return;
    }
    // Comes before the status test, so a program that exits non-zero still names the user, though
    // the rest of its answer is dropped.
    identity_apply(connection, answer.head);
    if (status != 0) {
        http_header_free(answer.head);
        return;
    }
    // The kind of head the program wrote decides what is replaced, not the kind of rule. A request
    // program that answers with "HTTP/..." thus sets the response, which answered() then reports.
    HEADER** replaced =
        answer.head->type == HEADER_RESPONSE ? &connection->response : &connection->request;
    http_header_free(*replaced);
    *replaced = answer.head;
    // An answer with a head alone leaves the present body as it was.
    if (!answer.body.empty() && body != nullptr) {
        body->Resize(0);
        body->Add(answer.body.data(), static_cast<int>(answer.body.size()));
    }
}

} // namespace

std::string external_head_scrubbed(const char* raw)
{
    std::string kept;
    std::string_view text = raw != nullptr ? raw : "";
    while (!text.empty()) {
        std::string_view line = line_take(&text);
        size_t colon = line.find(':');
        std::string name(line.substr(0, colon == std::string_view::npos ? 0 : colon));
        if (colon == std::string_view::npos || !identity_line(std::string(blanks_trim(name))))
            kept.append(line);
    }
    return kept;
}

// The head is cut off at header_length and parsed; the body is whatever follows, blank line
// excluded, so "HTTP/1.1 200 OK", a blank line and "hi" leave "hi". The body is filled only when
// the head parses. The caller takes ownership of head.
EXTERNAL_ANSWER external_answer_parse(const Filebuf* output)
{
    EXTERNAL_ANSWER answer;
    if (output == nullptr || output->size == 0) return answer;
    std::string text(output->data, static_cast<size_t>(output->size));
    int length = header_length(text.c_str(), static_cast<unsigned>(text.size()));
    if (length <= 0) return answer;
    std::string head = text.substr(0, static_cast<size_t>(length));
    answer.head = head.compare(0, 5, "HTTP/") == 0 ? http_header_parse_response(head.c_str())
                                                   : http_header_parse_request(head.c_str());
    if (answer.head != nullptr) answer.body = text.substr(static_cast<size_t>(length));
    return answer;
}

// The select values are taken as numbers: input is compared with EXTERNAL_INPUT_FILE, while kinds
// and prepend are tested as bit masks. The options of these fields must therefore keep the values
// of the constants.
External::External(const Item& item)
    : id(item.id_get()), enabled(item.field(EXTERNAL_RULE_ENABLED, Field::BOOL).value),
      comment(item.field(EXTERNAL_RULE_COMMENT, Field::STRING).raw),
      profiles(item.field(EXTERNAL_RULE_PROFILES, Field::STRING_LIST).strings),
      command(item.field(EXTERNAL_RULE_COMMAND, Field::STRING).raw),
      input(item.field(EXTERNAL_RULE_INPUT, Field::STRING_SELECT_ONE).value),
      kinds(item.field(EXTERNAL_RULE_KINDS, Field::STRING_SELECT_MANY).value),
      authentication(item.field(EXTERNAL_RULE_AUTHENTICATION, Field::BOOL).value),
      prepend(item.field(EXTERNAL_RULE_PREPEND, Field::STRING_SELECT_MANY).value)
{
}

// enabled points at the value inside globals, not at a copy, so it is read under the section's
// lock like the rules.
ExternalSection::ExternalSection()
    : Section("external", SECTION_RWLOCK), enabled(&globals.at(EXTERNAL_ENABLED, Field::BOOL).value)
{
    ASSERT(!subsections.empty());
    processors.Add(external_reqmod, PROCESSOR_REQMOD);
    processors.Add(external_respmod, PROCESSOR_RESPMOD);
    processors.Add(external_auth, PROCESSOR_AUTH);
    processors.Add(external_buffcheck, PROCESSOR_BUFFCHECK);
}

// Takes no lock here, while check_match and process walk the list under a ReadLock, so it must run
// with readers kept out. rules_note comes last because it reports whether the new list is empty.
void ExternalSection::update()
{
    rules.clear();
    for (const Item& item : subsections[0].items)
        rules.emplace_back(item);
    rules_note(rules.empty());
}

// One shared bit of kinds is enough. The authentication pass asks with 0x1 | 0x4 = 0x5, so a plain
// request rule (0x1) applies there as well, and a response rule (0x2) does not.
bool ExternalSection::applies(const External& rule, const CONNECTION_T* connection, int kinds) const
{
    return rule.enabled && (rule.kinds & kinds) && !rule.command.empty() &&
           profile_find(connection->profiles, rule.profiles);
}

bool ExternalSection::check_match(CONNECTION_T* connection, int kinds)
{
    // Settled before the lock is taken, so a section without rules costs a message almost nothing.
    if (unruled()) return false;
    ReadLock lock(*this);
    if (*enabled == 0 || (connection->bypass & BYPASS_EXTERNAL)) return false;
    for (const External& rule : rules)
        if (applies(rule, connection, kinds)) return true;
    return false;
}

ExternalVerdict ExternalSection::process(CONNECTION_T* connection, Filebuf* body, int kinds)
{
    // No rule runs at authentication, so none is to be skipped after it.
    if (unruled()) return ExternalVerdict::passed;
    // Held while the programs run, because rule refers into the list. A change of the section has
    // to wait for them.
    ReadLock lock(*this);
    if (*enabled == 0 || (connection->bypass & BYPASS_EXTERNAL)) return ExternalVerdict::passed;
    bool auth = (kinds & EXTERNAL_KIND_AUTHENTICATION) != 0;
    if (auth) {
        // Starts the record afresh for this request, with no rule run yet.
        auth_pass = AUTH_PASS{connection, connection->clientid, connection->requests, {}};
    }
    bool after_auth = !auth && auth_pass.of(connection);
    for (const External& rule : rules) {
        if (!applies(rule, connection, kinds)) continue;
        // Authentication rules run in the authentication pass alone, so the other passes cannot
        // return refused.
        if (rule.authentication && !auth) continue;
        if (after_auth &&
            std::find(auth_pass.ran.begin(), auth_pass.ran.end(), rule.id) != auth_pass.ran.end())
            continue;
        // A client refused once stays refused on its connection.
        if (rule.authentication && (connection->authflags & AUTH_EXTERNAL_FAILED))
            return ExternalVerdict::refused;
        // Noted before the run, so a program that could not be started is not tried again in the
        // request pass.
        if (auth) auth_pass.ran.push_back(rule.id);

        // Built anew for each rule, from the message as the rules before it left it.
        std::unique_ptr<Filebuf> input(input_build(connection, body, rule.prepend));
        int status = -1;
        std::unique_ptr<Filebuf> output(
            external_exec(connection, rule.command.c_str(), input.get(), rule.input, &status));
        // A plain rule whose program failed is skipped and the next one runs on the unchanged
        // message. For an authentication rule the refusal here sets no flag, so the client's next
        // request asks the program again.
        if (output == nullptr) {
            // An authentication that could not be asked is no authentication.
            if (rule.authentication) return ExternalVerdict::refused;
            continue;
        }
        answer_apply(connection, body, output.get(), status);
        putlog(LOGLEVEL_EXTERNAL, "parsed with %s", rule.command.c_str());
        if (rule.authentication) {
            // The first authentication rule to accept ends the pass. Rules after it are not in the
            // record, so plain request rules among them still run in the request pass.
            if (status == 0) return ExternalVerdict::passed;
            // Remembered on the connection: its later requests are refused at the test above
            // without running the program.
            connection->authflags |= AUTH_EXTERNAL_FAILED;
            return ExternalVerdict::refused;
        }
    }
    return ExternalVerdict::passed;
}

namespace
{

// 1 once the connection holds a response, whether a program's answer or a prepared refusal put it
// there.
int answered(const CONNECTION_T* connection)
{
    return connection->response != nullptr ? 1 : 0;
}

} // namespace

// The verdict can be ignored, since without the authentication kind process returns only passed.
int external_reqmod(CONNECTION_T* connection, Filebuf* body)
{
    if (external_section == nullptr) return 0;
    external_section->process(connection, body, EXTERNAL_KIND_REQUEST);
    return answered(connection);
}

// Returns 1 whether or not a rule ran, as long as the section exists.
int external_respmod(CONNECTION_T* connection, Filebuf* body)
{
    if (external_section == nullptr) return 0;
    external_section->process(connection, body, EXTERNAL_KIND_RESPONSE);
    return 1;
}

// Runs plain request rules along with the authentication rules, in list order, so a request may
// already be changed, or answered, when this returns.
int external_auth(CONNECTION_T* connection, Filebuf* body)
{
    if (external_section == nullptr) return 0;
    ExternalVerdict verdict = external_section->process(
        connection, body, EXTERNAL_KIND_REQUEST | EXTERNAL_KIND_AUTHENTICATION);
    if (verdict == ExternalVerdict::refused) {
        // A program earlier in the pass may have left a response. It is freed and its pointer
        // cleared so that the refusal starts from none.
        http_header_free(connection->response);
        connection->response = nullptr;
        access_refusal_prepare(connection, body);
        LogEntry& entry = connection->logentry;
        entry.set_cachecode(TCP_DENIED);
        entry.filter_name = "access-section";
        entry.filter_reason = "external authentication";
    }
    return answered(connection);
}

// Only tests whether a response rule applies; no program runs and the body is not looked at.
int external_buffcheck(CONNECTION_T* connection, Filebuf*)
{
    return external_section != nullptr &&
                   external_section->check_match(connection, EXTERNAL_KIND_RESPONSE)
               ? 1
               : 0;
}
