// The latest-version check: version order, reply decoding, the request against real local
// servers (plain HTTP and TLS), and answer handling.
#include "app/config.h"
#include "app/update.h"
#include "lib/task.h"
#include "platform/browser.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quill;
using namespace std::chrono_literals;
using quill::test::CannedReply;
using quill::test::HttpServer;

using quill::test::eventually;
using quill::test::ScopedEnv;

namespace {

// Counts matches of needle rather than lines, so the result is a line count only when needle
// occurs at most once per line. The search resumes one character after each hit, so overlapping
// matches count too: "aa" in "aaa" gives 2. With "\n" as needle it gives the number of finished
// lines.
size_t count_lines_with(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

} // namespace

// [SECTION] Versions

TEST(Semver, ParsesOnlyStrictVersions) {
    struct Case {
        const char* text;
        bool valid;
    };
    // A leading zero is refused in the three numbers and in an all-digit pre-release part, yet
    // "0a" passes because it is not a number, and build text may hold "001". 18446744073709551616
    // is one more than 64 bits can hold, so it has to be refused and not wrap round to 0.
    const Case cases[] = {
        {"0.3.2", true},
        {"0.0.0", true},
        {"1.0.0-alpha.1", true},
        {"1.0.0-0a.b-c", true},
        {"1.0.0+001.sha", true},
        {"1.0.0-rc.1+exp.sha.5114f85", true},
        {"", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"v1.2.3", false},
        {"01.2.3", false},
        {"1.02.3", false},
        {"1.2.03", false},
        {"1.2.3-", false},
        {"1.2.3-01", false},
        {"1.2.3-a..b", false},
        {"1.2.3-a_b", false},
        {"1.2.3+", false},
        {"1.2.3+a+b", false},
        {" 1.2.3", false},
        {"1.2.3\n", false},
        {"<html>1.2.3</html>", false},
        {"18446744073709551616.0.0", false},
        {"1.-2.3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.valid) << c.text;

    // The major number here is the largest that still fits. The pre-release text comes back split
    // at its dots, "rc" and "11", so that parts can be compared one by one, while the build text
    // stays a single string.
    auto v = parse_version("18446744073709551615.10.0-rc.11+b.7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, UINT64_MAX);
    EXPECT_EQ(v->minor, 10u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "11"}));
    EXPECT_EQ(v->build, "b.7");
}

// Numbers compare by value, so 0.3.3 comes before 0.10.0 and beta.2 before beta.11. A pre-release
// comes before its release, and a numeric pre-release part before one with letters. The part
// 99999999999999999999 does not fit in 64 bits and still has to sort above 2. Build text breaks
// ties here, although semantic versioning gives it no weight, so every pair of different versions
// in the chain has a definite order.
TEST(Semver, OrdersByPrecedenceThenBuild) {
    // Each version orders strictly before the next.
    const char* chain[] = {
        "0.3.2-beta",
        "0.3.2",
        "0.3.3",
        "0.10.0",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0-rc.1+a",
        "1.0.0-rc.1+b",
        "1.0.0",
        "1.0.0+build.1",
        "1.9.0",
        "1.10.0",
        "2.0.0-2",
        "2.0.0-99999999999999999999",
        "2.0.0-a",
    };
    // Only neighbours are compared, so a new version must be inserted at its exact place in the
    // chain. Each pair is tested with both operators, which catches a < and a > that disagree.
    for (size_t i = 0; i + 1 < std::size(chain); ++i) {
        auto a = parse_version(chain[i]), b = parse_version(chain[i + 1]);
        ASSERT_TRUE(a && b) << chain[i] << " / " << chain[i + 1];
        EXPECT_TRUE(*a < *b) << chain[i] << " < " << chain[i + 1];
        EXPECT_TRUE(*b > *a) << chain[i + 1] << " > " << chain[i];
    }
    EXPECT_TRUE(*parse_version("0.3.2") == *parse_version("0.3.2"));
    // Our own version is compared with the server's, so it has to parse strictly.
    EXPECT_TRUE(parse_version(kVersion).has_value()) << kVersion;
}

// [SECTION] Reply text

TEST(Charset, LabelsFollowTheWhatwgTable) {
    struct Case {
        const char* label;
        std::optional<Charset> charset;
    };
    // Labels match regardless of case and of white space around them, but not inside them, so "utf
    // 8" is unknown. The Latin-1 and ASCII names all lead to windows-1252, as in browsers. An
    // unknown label gives nullopt, which leaves the choice of a default to the caller.
    const Case cases[] = {
        {"utf-8", Charset::Utf8},
        {" UTF8\t", Charset::Utf8},
        {"unicode-1-1-utf-8", Charset::Utf8},
        {"latin1", Charset::Windows1252},
        {"ISO-8859-1", Charset::Windows1252},
        {"us-ascii", Charset::Windows1252},
        {"cp1252", Charset::Windows1252},
        {"utf-16", Charset::Utf16Le},
        {"UCS-2", Charset::Utf16Le},
        {"utf-16be", Charset::Utf16Be},
        {"unicodefffe", Charset::Utf16Be},
        {"iso-2022-kr", Charset::Replacement},
        {"latin-1", std::nullopt},
        {"utf 8", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(charset_for_label(c.label), c.charset) << c.label;
}

TEST(Charset, DecodesReplyBodiesToUtf8) {
    struct Case {
        const char* content_type;
        std::string body;
        std::string text;
    };
    using namespace std::string_literals;
    // Bodies with zero bytes need the s suffix, or the string would end at the first zero. Some
    // literals are split because an escape would otherwise take in the next character: "\x82b"
    // would be read as one hex number. In the big-endian row, D83D DE00 is a surrogate pair: 0x3D
    // * 0x400 + 0x200 + 0x10000 = 0x1F600. The later UTF-16 rows have half a pair, or an odd last
    // byte, and each such fragment becomes one U+FFFD.
    const Case cases[] = {
        {"", "0.3.3", "0.3.3"},
        {"text/plain; charset=latin1", "caf\xE9", "caf\u00E9"},
        {"text/plain;format=flowed; CHARSET=\"Windows-1252\"", "\x80\x9F\x81", "\u20AC\u0178\u0081"},
        {"text/plain; note=\"a;charset=utf-16\"; charset=latin1", "\xE9", "\u00E9"},
        {"text/plain; charset=no-such-thing", "caf\xC3\xA9", "caf\u00E9"},
        {"text/plain", "caf\xE9", "caf\uFFFD"},
        // Each maximal invalid subpart is one replacement, as browsers decode.
        {"text/plain",
         "a\xE2\x82"
         "b",
         "a\uFFFDb"},
        {"text/plain", "\xF0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
        {"text/plain", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"text/plain", "\xC0\xAF\xFF", "\uFFFD\uFFFD\uFFFD"},
        {"text/plain; charset=utf-16le",
         "0\0.\0"
         "4\0"s,
         "0.4"},
        {"text/plain; charset=utf-16be", "\0A\xD8\x3D\xDE\x00"s, "A\U0001F600"},
        {"text/plain; charset=utf-16le",
         "\x3D\xD8"
         "A\0"s,
         "\uFFFDA"},
        {"text/plain; charset=utf-16le",
         "\x00\xDC"
         "A\0"
         "B"s,
         "\uFFFDA\uFFFD"},
        // A byte-order mark overrides the label.
        {"text/plain; charset=latin1", "\xEF\xBB\xBF\xC3\xA9", "\u00E9"},
        {"text/plain",
         "\xFF\xFE"
         "1\0"s,
         "1"},
        {"text/plain; charset=iso-2022-kr", "0.3.3", "\uFFFD"},
    };
    // An unknown label and a missing one both decode as UTF-8. A charset inside a quoted parameter
    // value is skipped, so the row with the quoted note uses the latin1 that follows it.
    for (const Case& c : cases) EXPECT_EQ(decode_reply(c.body, c.content_type), c.text) << c.content_type;
}

// The no-break space, U+3000 and U+2029 take two or three bytes each in UTF-8, so trimming has to
// go by whole characters. The second line shows that a multi-byte letter at either end stays whole
// and inner spaces are kept. Text made up of white space alone becomes empty.
TEST(Charset, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode_space("\u00A0 \t0.3.3\r\n\u3000\u2029"), "0.3.3");
    EXPECT_EQ(trim_unicode_space("\u00E9 x \u00E9"), "\u00E9 x \u00E9");
    EXPECT_EQ(trim_unicode_space(" \n "), "");
}

// [SECTION] Request and answers

class UpdateCheck : public ::testing::Test {
protected:
    // The address includes the port of the running server, so the variable can be set only once
    // server_ exists. The optional lets that wait until here and lets TearDown end the override at
    // a chosen moment.
    void SetUp() override { site_.emplace("QUILLMATE_WEBSITE", server_.url()); }
    // Tasks are stopped first, while the server and the address they were given still exist. The
    // fixture's members are destroyed after this returns, so no request from one test runs on into
    // the next.
    void TearDown() override {
        shutdown_tasks();
        site_.reset();
    }

    // Starts one check and handles its answer; false when none arrives in time.
    bool check_and_receive(Update& update) {
        update.check();
        // The call to receive() that returns true has also taken the answer and updated the
        // fields. A test must therefore read the fields afterwards and not call receive() again
        // for the same answer.
        return eventually([&] { return update.receive(); });
    }

    HttpServer server_;
    // Keeps a token set in the developer's own environment out of the requests, since the expected
    // targets contain the default one.
    ScopedEnv update_token_{"QUILLMATE_UPDATE_TOKEN", std::nullopt};
    std::optional<ScopedEnv> site_;
};

TEST_F(UpdateCheck, HandlesEachKindOfReply) {
    struct Case {
        const char* name;
        CannedReply reply;
        std::string latest;
        bool available;
        const char* out; // expected on standard output
        const char* err; // expected on standard error
    };
    const std::string not_version = "reply is not a version";
    // The rows assume a kVersion of 0.3.2. Raising it to 0.3.3 would turn the "newer" row into an
    // answer that needs no update. Text that is no version still counts as an answer: it is kept
    // in latest, is not marked as failed, and costs one line on standard error. The utf-16 body
    // gives its length, 16 bytes, because it contains zeros: 2 for the byte-order mark and 14 for
    // "0.4.0\r\n".
    const Case cases[] = {
        {"same", {200, "text/plain", "0.3.2"}, "0.3.2", false, "No Update Needed\n", ""},
        {"newer", {200, "text/plain", "0.3.3\n"}, "0.3.3", true, "Update Recommended\n", ""},
        {"pre-release", {200, "text/plain", "0.3.2-beta"}, "0.3.2-beta", false, "No Update Needed\n", ""},
        {"numeric parts", {200, "", "0.10.0"}, "0.10.0", true, "Update Recommended\n", ""},
        {"empty", {200, "text/plain", ""}, "", false, "", not_version.c_str()},
        {"two parts", {200, "text/plain", "1.2"}, "1.2", false, "", not_version.c_str()},
        {"latin-1 text",
         {200, "text/plain; charset=latin1", "caf\xE9"},
         "caf\u00E9",
         false,
         "",
         not_version.c_str()},
        {"latin-1 version",
         {200, "text/plain; charset=latin1", "\xA0 0.4.0\xA0"},
         "0.4.0",
         true,
         "Update Recommended\n",
         ""},
        {"utf-16",
         {200, "text/plain; charset=utf-16",
          std::string("\xFF\xFE"
                      "0\0.\0"
                      "4\0.\0"
                      "0\0\r\0\n\0",
                      16)},
         "0.4.0",
         true,
         "Update Recommended\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.set_reply(c.reply);
        Update update;
        update.available = !c.available; // the answer decides, whatever came before
        update.window = UpdateWindow::Closed;
        test::LogCapture lines;
        bool got = check_and_receive(update);
        // The answer can be received before its task has finished, so the captured text is read
        // only after the task count is back to zero.
        ASSERT_TRUE(eventually([] { return live_task_count() == 0; }));
        std::string out = lines.out();
        std::string err = lines.err();
        ASSERT_TRUE(got);
        EXPECT_EQ(update.latest.value.reply, c.latest);
        EXPECT_FALSE(update.latest.value.failed());
        EXPECT_EQ(update.available, c.available);
        EXPECT_EQ(update.window, UpdateWindow::Open);
        EXPECT_EQ(out, std::string("Inside Async Task - checking version\n") + c.out);
        // An expected message must be the one and only line on standard error. When none is
        // expected, the stream has to be completely empty.
        if (*c.err) {
            EXPECT_EQ(count_lines_with(err, "\n"), 1u) << err;
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // The server collects targets over the whole loop, so these two checks cover every row: each
    // request had the same path and token, and each check sent exactly one request.
    for (const std::string& target : server_.targets()) EXPECT_EQ(target, "/latest.php?token=ask-me-kindly");
    EXPECT_EQ(server_.targets().size(), std::size(cases));
}

TEST_F(UpdateCheck, OnlyASuccessStatusIsAnAnswer) {
    struct Case {
        CannedReply reply;
        const char* failure; // empty: an answer
    };
    // Most of the error rows carry a valid, newer version in the body. If the status were ignored,
    // they would be reported as an update. 201 is accepted like 200.
    const Case cases[] = {
        {{200, "text/plain", "0.4.0"}, ""},
        {{201, "text/plain", "0.4.0"}, ""},
        {{404, "text/html", "<html><body>Not Found</body></html>"}, "The server answered with status 404"},
        {{404, "text/plain", "0.4.0"}, "The server answered with status 404"},
        {{500, "text/plain", "0.4.0"}, "The server answered with status 500"},
        {{503, "text/plain", "0.4.0\n"}, "The server answered with status 503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.status);
        server_.set_reply(c.reply);
        Update update;
        update.window = UpdateWindow::Closed; // as a menu check leaves it
        test::LogCapture lines;
        const bool got = check_and_receive(update);
        ASSERT_TRUE(eventually([] { return live_task_count() == 0; }));
        const std::string out = lines.out();
        const std::string err = lines.err();
        ASSERT_TRUE(got);
        EXPECT_EQ(update.window, UpdateWindow::Open);
        EXPECT_EQ(update.latest.value.failure, c.failure);
        // A failure still arrives through receive() and opens the window, but it leaves available
        // false. The same cause appears in two wordings: a capitalised sentence in failure for the
        // window, and a line with the log prefix on standard error.
        if (*c.failure) {
            EXPECT_FALSE(update.available);
            EXPECT_EQ(out, "Inside Async Task - checking version\n");
            EXPECT_EQ(err, "Task Results Error HashSet: the server answered with status " +
                               std::to_string(c.reply.status) + "\n");
        } else {
            EXPECT_TRUE(update.available);
            EXPECT_EQ(update.latest.value.reply, "0.4.0");
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(UpdateCheck, TokenTravelsFormEncodedAndIsNeverPrinted) {
    ScopedEnv token("QUILLMATE_UPDATE_TOKEN", "s3cret token&x=1");
    server_.set_reply({200, "text/plain", "0.3.3"});
    test::LogCapture lines;
    Update update;
    ASSERT_TRUE(check_and_receive(update));
    // A failing request too (nothing listens on port 1): its error must not quote the address.
    ScopedEnv site("QUILLMATE_WEBSITE", "http://127.0.0.1:1");
    // This answer is not received. The test needs only the log line, which has been written once
    // the task count returns to zero.
    update.check();
    ASSERT_TRUE(eventually([] { return live_task_count() == 0; }));
    std::string out = lines.out();
    std::string err = lines.err();

    // Form encoding turns the space into +, & into %26 and = into %3D. Without it, the & would end
    // the token and begin a second parameter. There is a single target because the second check
    // went to another port.
    EXPECT_EQ(server_.targets(), std::vector<std::string>{"/latest.php?token=s3cret+token%26x%3D1"});
    EXPECT_EQ(count_lines_with(err, "Task Results Error HashSet"), 1u) << err;
    // The fragments cover the start of the token, part of its encoded form and the path, so an
    // address quoted in either spelling is noticed.
    for (const char* secret : {"s3cret", "token%26x", "latest.php"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << out;
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
}

TEST_F(UpdateCheck, RefusesPlainHttpBeyondThisMachineWithoutARequest) {
    const std::string port = std::to_string(server_.port());
    // 0.0.0.0 reaches the local server on Linux, so a request that slipped through would show.
    const std::string refused[] = {"http://example.com", "http://0.0.0.0:" + port, "ftp://127.0.0.1:" + port,
                                   "file:///etc/passwd", "HTTP://127.0.0.1.example.com:" + port};
    {
        // The block ends this capture before the next one starts.
        test::LogCapture lines;
        for (const std::string& site : refused) {
            EXPECT_THROW(fetch_latest_version(site, "t"), UpdateError) << site;
        }
    }

    ScopedEnv site("QUILLMATE_WEBSITE", "http://0.0.0.0:" + port);
    Update update;
    test::LogCapture lines;
    update.check();
    ASSERT_TRUE(eventually([] { return live_task_count() == 0; }));
    std::string err = lines.err();
    ASSERT_TRUE(update.receive());
    // The window text stays general, while the log line says that the address was refused.
    EXPECT_EQ(update.latest.value.failure, "Could not reach the server");
    EXPECT_EQ(count_lines_with(err, "\n"), 1u) << err;
    EXPECT_NE(err.find("Task Results Error HashSet: refused"), std::string::npos) << err;
    // Covers both the direct calls and the check above, as all of them ran against the same
    // server.
    EXPECT_TRUE(server_.targets().empty());
}

TEST_F(UpdateCheck, FollowsRedirectsOnlyToAllowedAddresses) {
    HttpServer target({200, "text/plain", "0.3.9"});
    const std::string port = std::to_string(target.port());
    struct Case {
        std::string location;
        std::optional<std::string> latest;
    };
    // Both locations lead to the same port, and they differ only in the host. The second shows
    // that the address rule applies to a redirect target as well as to the first address.
    const Case cases[] = {
        {target.url() + "/latest.php", "0.3.9"},
        {"http://0.0.0.0:" + port + "/latest.php", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        server_.set_reply({302, "", "", {{"Location", c.location}}});
        test::LogCapture lines;
        // Turns a thrown UpdateError into nullopt, so that one comparison serves both the followed
        // and the refused redirect.
        auto got = [&]() -> std::optional<std::string> {
            try {
                return fetch_latest_version(server_.url(), "t");
            } catch (const UpdateError&) {
                return std::nullopt;
            }
        }();
        EXPECT_EQ(got, c.latest);
    }
    // One entry means that the first redirect was followed once and the second sent nothing. It
    // has no token because the Location had none.
    EXPECT_EQ(target.targets(), std::vector<std::string>{"/latest.php"});
}

TEST_F(UpdateCheck, SilentServerNeverBlocksAndStopsPromptly) {
    server_.set_silent(true);
    Update update;
    test::LogCapture lines;
    auto start = std::chrono::steady_clock::now();
    update.check();
    // check() has to return while the request is still pending, because it is called on the thread
    // that draws.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    // Waits until the server has the request, so that the shutdown below interrupts a request in
    // progress and not one yet to start.
    ASSERT_TRUE(eventually([&] { return server_.targets().size() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(update.receive());

    // As at program exit: the pending request must end without waiting for its timeout.
    start = std::chrono::steady_clock::now();
    shutdown_tasks();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // A request stopped by shutdown is not a failure: it logs nothing and leaves no answer to
    // receive.
    EXPECT_EQ(lines.err(), "");
    EXPECT_FALSE(update.receive());
}

TEST_F(UpdateCheck, AnswersArriveOnePerReceiveInOrder) {
    test::LogCapture lines;
    Update update;
    server_.set_reply({200, "text/plain", "0.3.3"});
    update.check();
    // Its task ends once the answer sits in the one-slot tunnel.
    ASSERT_TRUE(eventually([] { return live_task_count() == 0; }));
    // The reply is changed only after the first task has ended, so the first answer is certain to
    // be 0.3.3 and the order can be checked.
    server_.set_reply({200, "text/plain", "0.3.1"});
    update.check();
    ASSERT_TRUE(eventually([&] { return server_.targets().size() == 2; }));
    // The server notes a target when the request comes in, before the task has its answer. The
    // pause gives the task time to reach the full slot.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(live_task_count(), 1u); // the second answer waits for room

    ASSERT_TRUE(update.receive());
    EXPECT_EQ(update.latest.value.reply, "0.3.3");
    EXPECT_TRUE(update.available);
    // Taking the first answer frees the slot, but the second task still has to wake and fill it,
    // hence the wait. Its older version then clears the flag set by the first.
    ASSERT_TRUE(eventually([&] { return update.receive(); }));
    EXPECT_EQ(update.latest.value.reply, "0.3.1");
    EXPECT_FALSE(update.available);
    EXPECT_FALSE(update.receive());
}

TEST_F(UpdateCheck, AnswerForAGoneUpdateIsReported) {
    server_.set_reply({200, "text/plain", "0.3.3"});
    test::LogCapture lines;
    {
        // The inner block destroys the Update while one answer lies in the slot and a second task
        // still has one to deliver. That delivery must fail and let the task end, or the count
        // below would stay above zero. The answer already in the slot is dropped silently, so one
        // line is expected and not two.
        Update update;
        update.check();
        ASSERT_TRUE(eventually([] { return live_task_count() == 0; }));
        update.check(); // waits for room behind the first answer
        ASSERT_TRUE(eventually([&] { return server_.targets().size() == 2; }));
    }
    ASSERT_TRUE(eventually([] { return live_task_count() == 0; }));
    EXPECT_EQ(lines.err(), "Failed to send db\n");
}

TEST_F(UpdateCheck, OnlyAMenuCheckOpensTheWindow) {
    server_.set_reply({200, "text/plain", "0.4.0"});
    test::LogCapture lines;
    Update update;
    ASSERT_TRUE(check_and_receive(update)); // the start-up check
    EXPECT_TRUE(update.available);
    // None means that nobody asked for a window, so receive() leaves it alone. Closed, set by a
    // menu check, is the state that an answer turns into Open.
    EXPECT_EQ(update.window, UpdateWindow::None);

    update.check_from_menu();
    EXPECT_EQ(update.window, UpdateWindow::Closed); // until the answer arrives
    ASSERT_TRUE(eventually([&] { return update.receive(); }));
    EXPECT_EQ(update.window, UpdateWindow::Open);
}

TEST(UpdateTls, RefusesAnUntrustedCertificate) {
    quill::test::TlsServer tls;
    {
        test::LogCapture lines;
        // The direct call gives access to the error text, which must name the certificate and must
        // not contain the token. ADD_FAILURE does not stop the test, so the second half runs in
        // any case.
        try {
            fetch_latest_version(tls.url(), "ask-me-kindly");
            ADD_FAILURE() << "a self-signed certificate was accepted";
        } catch (const UpdateError& e) {
            EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("ask-me-kindly"), std::string::npos) << e.what();
        }
    }

    ScopedEnv site("QUILLMATE_WEBSITE", tls.url());
    Update update;
    test::LogCapture lines;
    // The same refusal through the whole check: one log line with the detail, and for the window
    // the same general sentence as for an unreachable server.
    update.check();
    ASSERT_TRUE(eventually([] { return live_task_count() == 0; }));
    EXPECT_EQ(count_lines_with(lines.err(), "Task Results Error HashSet"), 1u);
    ASSERT_TRUE(update.receive());
    EXPECT_EQ(update.latest.value.failure, "Could not reach the server");
}
