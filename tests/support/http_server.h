// Test support: a real HTTP/1.1 server on 127.0.0.1 serving canned replies, and a TLS server
// (openssl s_server) whose self-signed certificate no client should trust.
#pragma once

#include "support/library.h"

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quill::test {

struct CannedReply {
    CannedReply() = default;
    CannedReply(int status_, std::string content_type_, std::string body_,
                std::vector<std::pair<std::string, std::string>> headers_ = {})
        : status(status_), content_type(std::move(content_type_)), body(std::move(body_)),
          headers(std::move(headers_)) {}

    int status = 200;
    std::string content_type; // no Content-Type header when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // further headers, e.g. Location
};

// Listens on an ephemeral port of 127.0.0.1 from construction to destruction. Every request gets
// the current reply and its connection is closed, unless the server is told never to answer:
// then it reads the request and holds the connection open, silent, until it is destroyed.
class HttpServer {
public:
    explicit HttpServer(CannedReply reply = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void set_reply(CannedReply reply);
    void set_silent(bool silent);

    std::string url() const; // "http://127.0.0.1:<port>"
    uint16_t port() const { return port_; }

    // Request targets received so far, in order, e.g. "/latest.php?token=x".
    std::vector<std::string> targets() const;

private:
    void serve();
    void answer(int client);

    int listener_ = -1;
    int wake_[2] = {-1, -1}; // written to stop the server thread
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    CannedReply reply_;
    bool silent_ = false;
    std::vector<std::string> targets_;
    std::vector<int> held_; // connections of silent answers, closed at destruction
    std::thread thread_;
};

// `openssl s_server -www` on an ephemeral port of 127.0.0.1 with a fresh self-signed certificate
// for "localhost" and 127.0.0.1. Throws std::runtime_error when it cannot be started.
class TlsServer {
public:
    TlsServer();
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::string url() const; // "https://127.0.0.1:<port>"

private:
    TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

} // namespace quill::test
