/*
 * Answers HTTP requests from one background thread, and runs an openssl child for TLS. The thread
 * polls the listening socket together with a pipe and handles one connection at a time: it reads
 * the head, then notes the target and copies the current reply under the mutex, so a test may
 * change the reply while the server runs. Destruction writes to the pipe and joins the thread
 * before any descriptor is closed. The TLS server shares none of this state and learns its port
 * from the child's log.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quill::test {

namespace {

constexpr size_t kMaxRequest = size_t{64} * 1024;
// Limits the wait for each piece of the head, not for the whole of it.
constexpr int kReadTimeoutMs = 2000;

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

void write_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return; a SIGPIPE would end the whole test process.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the client went away; nothing to tell anyone
        sent += static_cast<size_t>(n);
    }
}

// The request head, up to the blank line; empty when the client sends nothing usable in time.
std::string read_head(int fd) {
    std::string head;
    char buf[4096];
    // The whole head is searched each time, since the blank line can be split between two reads. A
    // request body is not waited for.
    while (head.size() < kMaxRequest && head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReadTimeoutMs) <= 0) return {};
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        head.append(buf, static_cast<size_t>(n));
    }
    return head;
}

} // namespace

HttpServer::HttpServer(CannedReply reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname() reads back below. The socket
    // listens before the constructor returns, so a client may connect at once and wait in the
    // backlog.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listener_);
        throw std::runtime_error("pipe failed");
    }
    // Started last, when the descriptors it polls are ready. The throws above close the listener
    // themselves because the destructor does not run for a constructor that failed.
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    // The byte makes the pipe readable, which ends serve() at its next poll. A connection being
    // answered is finished first, so the join can wait for its read timeout.
    char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
    // No lock is needed here: the only other thread that used `held_` has been joined.
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void HttpServer::set_reply(CannedReply reply) {
    std::lock_guard lock(mutex_);
    // Also applies to a client already connected whose request is still being read, as answer()
    // copies the reply after the head.
    reply_ = std::move(reply);
}

void HttpServer::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

std::string HttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> HttpServer::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void HttpServer::serve() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a stop wins over a client waiting to be accepted.
        if (fds[1].revents) return;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) answer(client);
    }
}

void HttpServer::answer(int client) {
    std::string head = read_head(client);
    // "GET /a?b=1 HTTP/1.1" gives the target "/a?b=1". An empty head leaves the target empty:
    // nothing is recorded, but the reply is still sent.
    std::istringstream line(head.substr(0, head.find("\r\n")));
    std::string method, target;
    line >> method >> target;

    CannedReply reply;
    bool silent = false;
    {
        // Copies are taken under the lock and sent without it, so a slow client does not block
        // set_reply() or targets().
        std::lock_guard lock(mutex_);
        if (!target.empty()) targets_.push_back(target);
        reply = reply_;
        silent = silent_;
        // Ownership of the descriptor passes to `held_`, so the silent path must return without
        // closing it.
        if (silent) held_.push_back(client);
    }
    if (silent) return;

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    write_all(client, out);
    ::shutdown(client, SHUT_WR);
    ::close(client);
}

TlsServer::TlsServer() {
    const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    const std::string log = (dir_ / "s_server.log").string();
    int rc =
        run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                     "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    if (rc != 0) throw std::runtime_error("openssl req failed");

    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     cert,      "-key",     key,       "-www"};
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which must stay unchanged until the spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in order: stdout must already be the log when stderr is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int err = ::posix_spawnp(&pid_, "openssl", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start openssl s_server");

    // s_server prints "ACCEPT 127.0.0.1:<port>" once it listens.
    for (int i = 0; i < 400 && port_ == 0; ++i) {
        // The log is read again from its start each round, for at most 400 waits of 25 ms, about
        // 10 seconds.
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("ACCEPT", 0) == 0 && l.find(':') != std::string::npos) {
                port_ = static_cast<uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
            }
        }
        if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The child is stopped and reaped here because the destructor will not run after this throw.
    if (port_ == 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("openssl s_server did not start listening");
    }
}

TlsServer::~TlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string TlsServer::url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

} // namespace quill::test
