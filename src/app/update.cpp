// Index of this file:
// [SECTION] Versions
// [SECTION] Reply text
// [SECTION] Request
// [SECTION] Update state

#include "app/update.h"

#include "app/config.h"
#include "lib/log.h"
#include "lib/task.h"
#include "lib/text.h"
#include "platform/browser.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>

namespace quill {

// [SECTION] Versions

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The empty test matters because all_of is true for an empty range.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part at the start of `text`: "0" or digits without a leading zero, fitting 64 bits.
std::optional<uint64_t> take_number(std::string_view& text) {
    size_t len = 0;
    while (len < text.size() && is_digit(text[len])) ++len;
    if (len == 0 || (len > 1 && text[0] == '0')) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 0; i < len; ++i) {
        auto digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value at
        // 1844674407370955161, a next digit of 5 still passes and gives UINT64_MAX, while a 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // The view is shortened only on success, so a refused number leaves the caller's text as it
    // was.
    text.remove_prefix(len);
    return value;
}

bool take_char(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// Dot-separated non-empty identifiers; pre-release numbers may not have leading zeros.
std::optional<std::vector<std::string>> split_identifiers(std::string_view text, bool numbers_strict) {
    std::vector<std::string> out;
    while (true) {
        // At the last identifier find returns npos, and substr(0, npos) is the whole rest. Each
        // dot needs text on both sides: "rc..1", "rc." and an empty text all meet an empty
        // identifier and are refused.
        size_t dot = text.find('.');
        std::string_view id = text.substr(0, dot);
        if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return std::nullopt;
        // Refuses "01" but lets "0" and "01a" pass, the latter because it is not all digits.
        // compare_identifier relies on this when it ranks numbers by their length.
        if (numbers_strict && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // No leading zeros, so the longer number is the larger one; equal lengths compare as text.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier orders below one that holds a letter or hyphen, so 1.0.0-1 comes before
    // 1.0.0-rc.
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

} // namespace

// The first difference decides. The three main parts compare as numbers, so 1.9.0 is below 1.10.0,
// which a comparison as text would turn round.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release orders before the release it leads to.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    }
    // The identifiers both sides have are equal by now, so the longer list wins: 1.0.0-rc orders
    // before 1.0.0-rc.1.
    if (auto c = a.pre.size() <=> b.pre.size(); c != 0) return c;
    // Build text breaks the last tie, so two versions that differ only there are not equal under
    // this operator.
    return a.build.compare(b.build) <=> 0;
}

// Consumes the text from the front and accepts only a complete match. "1.2.3-rc.1+b5" gives 1, 2,
// 3, the identifiers "rc" and "1", and the build "b5". "1.2" and "1.2.3 " with its trailing space
// are refused, so callers trim first.
std::optional<Version> parse_version(std::string_view text) {
    Version v;
    auto major = take_number(text);
    if (!major || !take_char(text, '.')) return std::nullopt;
    auto minor = take_number(text);
    if (!minor || !take_char(text, '.')) return std::nullopt;
    auto patch = take_number(text);
    if (!patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    // The "+" is looked for before the "-" because build text may hold hyphens itself: in
    // "1.2.3+a-b" everything after the "+" is build, and pre is empty.
    size_t plus = text.find('+');
    std::string_view pre = text.substr(0, plus);
    if (!pre.empty()) {
        if (!take_char(pre, '-')) return std::nullopt;
        auto ids = split_identifiers(pre, true);
        if (!ids) return std::nullopt;
        v.pre = std::move(*ids);
    }
    if (plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        if (!split_identifiers(build, false)) return std::nullopt;
        v.build = build;
    }
    return v;
}

// [SECTION] Reply text

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes one code point as one to four bytes, six bits to each continuation byte. U+20AC takes the
// three-byte branch and gives E2 82 AC. Callers must not pass a surrogate or a value above
// 0x10FFFF; the decoders below turn such input into U+FFFD beforehand.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The WHATWG UTF-8 decoder: each maximal invalid subpart becomes one U+FFFD, as browsers do.
std::string decode_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    char32_t cp = 0;
    int needed = 0, seen = 0;
    // The range the next continuation byte has to lie in. Some lead bytes narrow it for the byte
    // right after them, and it goes back to 80-BF once that byte has been judged.
    unsigned char lower = 0x80, upper = 0xBF;
    for (size_t i = 0; i < in.size();) {
        auto b = static_cast<unsigned char>(in[i]);
        if (needed == 0) {
            ++i;
            if (b < 0x80) {
                out += static_cast<char>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                // The range above starts at C2 because C0 and C1 could only begin overlong forms
                // of ASCII.
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0; // overlong
                if (b == 0xED) upper = 0x9F; // surrogates
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90; // overlong
                if (b == 0xF4) upper = 0x8F; // beyond U+10FFFF
                needed = 3;
                cp = b & 0x07;
            } else {
                append_utf8(out, kReplacement);
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The byte is not consumed: it may start the next sequence.
            needed = seen = 0;
            cp = 0;
            lower = 0x80;
            upper = 0xBF;
            // For E2 82 41 the unfinished E2 82 yields one U+FFFD here, and 41 is then read afresh
            // as "A".
            append_utf8(out, kReplacement);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append_utf8(out, cp);
            needed = seen = 0;
            cp = 0;
        }
    }
    // Input that ends inside a sequence gets a single U+FFFD, however many of its bytes had
    // arrived.
    if (needed != 0) append_utf8(out, kReplacement);
    return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
    std::string out;
    out.reserve(in.size());
    char32_t lead = 0; // a high surrogate waiting for its partner
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(in[i]), b1 = static_cast<unsigned char>(in[i + 1]);
        char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
        if (lead != 0) {
            char32_t high = lead;
            lead = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200,
                // which is U+1F600.
                append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            append_utf8(out, kReplacement); // and `unit` is read on its own below
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    // A high surrogate still waiting and an odd last byte share one U+FFFD when both occur.
    if (lead != 0 || in.size() % 2 != 0) append_utf8(out, kReplacement);
    return out;
}

// Bytes 0x80-0x9F of windows-1252 (the WHATWG index); the rest equal their code points.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 2);
    for (char c : in) {
        auto b = static_cast<unsigned char>(c);
        // The table covers only 0x80 to 0x9F, so 0x93 reads entry 0x13, while 0xE9 bypasses the
        // table and becomes U+00E9.
        append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : char32_t{b});
    }
    return out;
}

struct Label {
    std::string_view name;
    Charset charset;
};

// The WHATWG Encoding Standard's labels of the encodings we decode.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Charset::Utf8},
    {"unicode11utf8", Charset::Utf8},
    {"unicode20utf8", Charset::Utf8},
    {"utf-8", Charset::Utf8},
    {"utf8", Charset::Utf8},
    {"x-unicode20utf8", Charset::Utf8},
    {"unicodefffe", Charset::Utf16Be},
    {"utf-16be", Charset::Utf16Be},
    {"csunicode", Charset::Utf16Le},
    {"iso-10646-ucs-2", Charset::Utf16Le},
    {"ucs-2", Charset::Utf16Le},
    {"unicode", Charset::Utf16Le},
    {"unicodefeff", Charset::Utf16Le},
    {"utf-16", Charset::Utf16Le},
    {"utf-16le", Charset::Utf16Le},
    {"ansi_x3.4-1968", Charset::Windows1252},
    {"ascii", Charset::Windows1252},
    {"cp1252", Charset::Windows1252},
    {"cp819", Charset::Windows1252},
    {"csisolatin1", Charset::Windows1252},
    {"ibm819", Charset::Windows1252},
    {"iso-8859-1", Charset::Windows1252},
    {"iso-ir-100", Charset::Windows1252},
    {"iso8859-1", Charset::Windows1252},
    {"iso88591", Charset::Windows1252},
    {"iso_8859-1", Charset::Windows1252},
    {"iso_8859-1:1987", Charset::Windows1252},
    {"l1", Charset::Windows1252},
    {"latin1", Charset::Windows1252},
    {"us-ascii", Charset::Windows1252},
    {"windows-1252", Charset::Windows1252},
    {"x-cp1252", Charset::Windows1252},
    {"csiso2022kr", Charset::Replacement},
    {"hz-gb-2312", Charset::Replacement},
    {"iso-2022-cn", Charset::Replacement},
    {"iso-2022-cn-ext", Charset::Replacement},
    {"iso-2022-kr", Charset::Replacement},
    {"replacement", Charset::Replacement},
};

// Unlike unicode_space, this set leaves out the vertical tab.
bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

bool unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the UTF-8 sequence whose lead byte is `b` (1 for anything that is not a lead byte).
size_t sequence_length(unsigned char b) {
    return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// Expects exactly one sequence and at least one byte, as the first byte is read without a test.
char32_t code_point(std::string_view s) {
    auto b = static_cast<unsigned char>(s[0]);
    size_t len = s.size();
    if (len == 1) return b;
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four. E3 80 80 starts from 3 and ends as 0x3000.
    char32_t cp = b & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

} // namespace

// Labels match as a whole after trimming and lower-casing, so names in the table have to stay in
// lower case. An unknown label gives nullopt, which decode_reply treats as UTF-8.
std::optional<Charset> charset_for_label(std::string_view label) {
    std::string key = ascii_lower(trim_ascii(label));
    for (const Label& l : kLabels) {
        if (l.name == key) return l.charset;
    }
    return std::nullopt;
}

// Each round of the loop starts with i on a ';', and i reaching n ends it. Without any ';' find
// returns npos, which is not below n, so the loop is skipped. The first parameter named charset
// wins.
std::optional<std::string> charset_parameter(std::string_view content_type) {
    size_t i = content_type.find(';');
    const size_t n = content_type.size();
    while (i < n) {
        ++i; // past the ';'
        size_t name_end = i;
        while (name_end < n && content_type[name_end] != '=' && content_type[name_end] != ';') ++name_end;
        std::string name = ascii_lower(trim_ascii(content_type.substr(i, name_end - i)));
        i = name_end;
        if (i >= n || content_type[i] == ';') continue; // a parameter without a value
        ++i;                                            // past the '='
        std::string value;
        if (i < n && content_type[i] == '"') {
            for (++i; i < n && content_type[i] != '"'; ++i) {
                // A backslash inside quotes stands for the character after it, so an escaped quote
                // does not end the value.
                if (content_type[i] == '\\' && i + 1 < n) ++i;
                value += content_type[i];
            }
            // Skips whatever stands between the closing quote and the next ';'. min turns an npos
            // into n, which ends the loop.
            i = std::min(content_type.find(';', i), n);
        } else {
            size_t end = std::min(content_type.find(';', i), n);
            value = trim_ascii(content_type.substr(i, end - i));
            i = end;
        }
        if (name == "charset") return value;
    }
    return std::nullopt;
}

// The encoding is chosen in a fixed order: a byte order mark, then the charset of the header, then
// UTF-8. A mark wins even over a header that disagrees, and it is cut from the text, where it
// would otherwise make parse_version fail.
std::string decode_reply(std::string_view body, std::string_view content_type) {
    auto label = charset_parameter(content_type);
    Charset charset = label ? charset_for_label(*label).value_or(Charset::Utf8) : Charset::Utf8;
    if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8(body.substr(3));
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
    switch (charset) {
    case Charset::Utf16Le:
        return decode_utf16(body, false);
    case Charset::Utf16Be:
        return decode_utf16(body, true);
    case Charset::Windows1252:
        return decode_windows1252(body);
    case Charset::Replacement:
        // Nothing is decoded for these charsets. A body with content becomes one U+FFFD, which
        // parse_version refuses.
        return body.empty() ? std::string() : "\xEF\xBF\xBD";
    case Charset::Utf8:
        break;
    }
    return decode_utf8(body);
}

// Expects valid UTF-8, which decode_reply produces, and removes whole characters only. The front
// advances by sequence length; the back steps over continuation bytes until it finds a lead byte.
// In text made only of spaces, begin reaches the end and the result is empty.
std::string trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t len = std::min(sequence_length(static_cast<unsigned char>(text[begin])), text.size() - begin);
        if (!unicode_space(code_point(text.substr(begin, len)))) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!unicode_space(code_point(text.substr(start, end - start)))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// [SECTION] Request

namespace {

// 1 << 20 is 1048576 bytes; a body of exactly that size is still accepted, because on_body refuses
// only what goes beyond it.
constexpr size_t kMaxReply = 1 << 20;
constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 10;
// curl applies this to each transfer, so a chain of redirects can take longer in total.
constexpr long kTimeoutSeconds = 30;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};

struct Transfer {
    std::string body;
    bool too_large = false;
};

// curl delivers a body in pieces, so the limit is tested against what has gathered so far plus the
// new piece. too_large keeps the reason, since curl itself would only report a write error;
// fetch_latest_version looks at it before curl's own code.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->body.size() + n > kMaxReply) {
        t->too_large = true;
        return 0; // makes curl fail the transfer
    }
    t->body.append(data, n);
    return n;
}

// curl's messages may quote the address, and the address carries the token.
std::string scrub(std::string message, const std::string& token) {
    // Addresses go first and whole, up to the next space or quote, which takes the token in their
    // query along. The second loop is for a token that stands outside an address.
    for (std::string_view scheme : {"http://", "https://"}) {
        for (size_t at = message.find(scheme); at != std::string::npos; at = message.find(scheme, at)) {
            size_t end = at;
            while (end < message.size() && !ascii_space(message[end]) && message[end] != '\'' &&
                   message[end] != '"')
                ++end;
            message.replace(at, end - at, "<address>");
            // Moves past the nine characters of "<address>", so the search goes on behind the
            // replacement.
            at += 9;
        }
    }
    // Both spellings are looked for because site_page sends the encoded one: "a b" travels as
    // "a+b". An empty secret has to be skipped, as find would match it at every position.
    for (const std::string& secret : {token, form_encode(token)}) {
        if (secret.empty()) continue;
        for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at))
            message.replace(at, secret.size(), "***");
    }
    return message;
}

void set_protocols(CURL* easy) {
#if LIBCURL_VERSION_NUM >= 0x075500
    // The string options exist from curl 7.85.0 on, which is 0x075500 because 0x55 is 85. Older
    // headers get the bit masks below.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
}

// Runs one transfer on `easy`, waking at once when `stop` is requested. Returns curl's result.
CURLcode perform(CURL* easy, const std::stop_token& stop) {
    // Declared outside the block that holds the stop callback, so on return and on a throw alike
    // the callback is gone before the multi handle it uses is freed.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) throw UpdateError("could not start an HTTP client");
    curl_multi_add_handle(multi.get(), easy);
    CURLcode result = CURLE_OK;
    {
        // Wakes the poll below, so a stop never waits for the server or the timeout.
        std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
        int running = 1;
        while (true) {
            if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
                curl_multi_remove_handle(multi.get(), easy);
                throw UpdateError(std::string("HTTP client failed: ") + curl_multi_strerror(mc));
            }
            if (running == 0) break;
            // Comes after the test for a finished transfer, so an ended one still returns its
            // result from here; the caller then asks the stop token again.
            if (stop.stop_requested()) {
                curl_multi_remove_handle(multi.get(), easy);
                throw UpdateError("stopped");
            }
            // Sleeps until a socket is ready, the stop callback wakes it or 1000 ms have passed,
            // so the loop does not spin.
            curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
        int left = 0;
        // The outcome of the transfer itself arrives only as a message. CURLM_OK from
        // curl_multi_perform says nothing about whether the request succeeded.
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
    }
    // The caller uses the easy handle again for the next hop, so it has to leave this multi handle
    // before the latter is freed.
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

} // namespace

// Blocks the calling thread until there is an answer, a failure or a stop, and the failures it
// detects are thrown as UpdateError. The returned text is decoded and trimmed but not tested for
// being a version; Update::receive does that.
std::string fetch_latest_version(const std::string& website, const std::string& token, std::stop_token stop) {
    log::info("Inside Async Task - checking version");
    std::string url = site_page(website, "latest.php", token); // redirects replace it
    if (!platform::is_allowed_url(url)) {
        throw UpdateError("refused the website address: only https, or http to 127.0.0.1, ::1 or "
                          "localhost, is allowed (QUILLMATE_WEBSITE)");
    }

    static std::once_flag curl_ready;
    // Checks run as tasks and may overlap, while curl's global set-up belongs before the first
    // handle and needs doing just once.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw UpdateError("could not start an HTTP client");

    Transfer transfer;
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // Keeps curl from using signals for its time-outs, because signals and several threads do not
    // mix.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    set_protocols(h);
    // Redirects are followed by hand below, so every hop passes the same address check.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    for (int hop = 0;; ++hop) {
        // One handle and one Transfer serve all hops, so the body of a redirect must not end up in
        // front of the answer. The message is emptied too, because curl may fail without writing
        // one, and the text of an earlier hop would then be reported.
        transfer.body.clear();
        error[0] = '\0';
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        CURLcode code = perform(h, stop);
        if (stop.stop_requested()) throw UpdateError("stopped");
        if (transfer.too_large)
            throw UpdateError("the reply is larger than 1 MiB", "Could not read the latest version");
        if (code != CURLE_OK) throw UpdateError(scrub(error[0] ? error : curl_easy_strerror(code), token));

        long status = 0;
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        // curl gives the target as an absolute address, ready for the check below. A 3xx reply
        // without a target, such as 304, does not enter here and ends as a failed status further
        // down.
        if (status >= 300 && status < 400 && location) {
            // hop starts at 0, so with a limit of 10 a redirect in the tenth reply is refused, and
            // at most ten requests are sent.
            if (hop + 1 >= kMaxRedirects) throw UpdateError("too many redirects");
            if (!platform::is_allowed_url(location))
                throw UpdateError("refused a redirect to a non-https address");
            // Copied because the pointer belongs to the curl handle and need not outlast the next
            // transfer.
            url = location;
            continue;
        }
        // An error page may well look like a version; only a success is an answer.
        if (status < 200 || status >= 300) {
            const std::string answered = "answered with status " + std::to_string(status);
            throw UpdateError("the server " + answered, "The server " + answered);
        }
        // Stays null when the reply names no content type, hence the test before it is used as
        // text.
        char* content_type = nullptr;
        curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
        return trim_unicode_space(decode_reply(transfer.body, content_type ? content_type : ""));
    }
}

// [SECTION] Update state

void Update::check() const {
    // Read on the caller's thread: the task gets plain copies and the sending end, nothing else.
    Sender<CheckResult> tx = latest.sender();
    std::string website = website_address();
    std::string token = update_token();
    spawn([tx, website, token](std::stop_token stop) {
        CheckResult result;
        // A failure is turned into a result as well, so a window waiting for an answer gets one
        // instead of waiting on.
        try {
            result.reply = fetch_latest_version(website, token, stop);
        } catch (const std::exception& e) {
            // A stop is the program ending or the check being dropped, not a failure to report.
            if (stop.stop_requested()) return;
            log::error(std::string("Task Results Error HashSet: ") + e.what());
            const auto* failed = dynamic_cast<const UpdateError*>(&e);
            // An exception of another type has no reason() to show, so the general kUnreachable
            // takes its place.
            result.failure = failed ? failed->reason() : kUnreachable;
        }
        // A failure nobody waits for any more has had its line already.
        const bool reply = !result.failed();
        // result is moved into this call, which is why reply was worked out beforehand. A stop
        // explains a failed send, so it gets no error line.
        if (!tx.send(std::move(result), stop) && !stop.stop_requested() && reply)
            log::error("Failed to send db");
    });
}

// A window state other than None tells receive to open the window when a result comes. It is set
// before the check starts, whereas a direct call to check() leaves the state alone and can stay
// unseen.
void Update::check_from_menu() {
    window = UpdateWindow::Closed;
    check();
}

// Returns true whenever a result was taken, even a failed one. A failed check leaves available as
// it was, so a recommendation made earlier stands.
bool Update::receive() {
    if (!latest.recv2()) return false;
    if (window != UpdateWindow::None) window = UpdateWindow::Open;

    // A failed check learns nothing about the versions; its line is on standard error already.
    if (latest.value.failed()) return true;

    // kVersion must be a valid version, because the optional is dereferenced without a test. It is
    // parsed once, at the first result that holds a reply.
    static const Version own = *parse_version(kVersion);
    const std::string& reply = latest.value.reply;
    auto theirs = parse_version(reply);
    if (!theirs) {
        // A half-configured server; the reply itself may be long or hold anything, so only its
        // size is reported.
        available = false;
        log::error("The latest-version reply is not a version (" + std::to_string(reply.size()) + " bytes)");
    } else if (*theirs > own) {
        log::info("Update Recommended");
        available = true;
    } else {
        // Equal and older versions both end here: with 1.2.0 running, neither 1.2.0 nor 1.2.0-rc.1
        // is recommended.
        log::info("No Update Needed");
        available = false;
    }
    return true;
}

} // namespace quill
