#pragma once
// Reading the examples of a Markdown document, so a test can send them to the real program and
// hold the answers against the document's.
//
// An example is a fenced block whose info string names it ("```http id=soft-sign"); the next fenced
// block, when it is a ```json or ```http block without an id of its own, is its answer. In an answer
// a value may be a placeholder: a part of a string written <form> ("<base64>", "<PEM CERTIFICATE>",
// "<hex>", "<time>", "<text>", "<uuid>", each optionally followed by ": what it is") matches any text
// of that form, and a bare <integer> outside a string matches any JSON integer. Everything else must
// be equal, keys in order. In a request, <N bytes> stands for N letters 'a' and every other <...> for
// a value the test supplies.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talv::test::docs {

using Json = nlohmann::ordered_json;

struct Block {
    std::string lang;                          // the info string's first word
    std::map<std::string, std::string> attrs;  // its key=value words
    std::string text;                          // the lines between the fences, each ended by '\n'
    std::size_t line = 0;                      // of the opening fence, from 1

    std::optional<std::string> id() const {
        const auto it = attrs.find("id");
        if (it == attrs.end()) return std::nullopt;
        return it->second;
    }
};

// Every fenced block (``` at the start of a line), in document order.
inline std::vector<Block> fenced_blocks(std::string_view markdown) {
    std::vector<Block> blocks;
    std::optional<Block> open;
    std::size_t number = 0;
    std::size_t at = 0;
    while (at < markdown.size()) {
        const auto end = markdown.find('\n', at);
        const auto line = markdown.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? markdown.size() : end + 1;
        ++number;
        if (line.starts_with("```")) {
            if (open) {
                blocks.push_back(std::move(*open));
                open.reset();
                continue;
            }
            open.emplace();
            open->line = number;
            std::string info(line.substr(3));
            std::size_t word_start = 0;
            bool first = true;
            while (word_start < info.size()) {
                auto word_end = info.find(' ', word_start);
                if (word_end == std::string::npos) word_end = info.size();
                const auto word = info.substr(word_start, word_end - word_start);
                word_start = word_end + 1;
                if (word.empty()) continue;
                if (first) {
                    open->lang = word;
                    first = false;
                } else if (const auto eq = word.find('='); eq != std::string::npos) {
                    open->attrs[word.substr(0, eq)] = word.substr(eq + 1);
                }
            }
            continue;
        }
        if (open) {
            open->text.append(line);
            open->text.push_back('\n');
        }
    }
    return blocks;
}

// The text of every heading line ("## Title" gives "Title").
inline std::vector<std::string> headings(std::string_view markdown) {
    std::vector<std::string> out;
    bool fenced = false;
    std::size_t at = 0;
    while (at < markdown.size()) {
        const auto end = markdown.find('\n', at);
        const auto line = markdown.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? markdown.size() : end + 1;
        if (line.starts_with("```")) fenced = !fenced;
        if (fenced || !line.starts_with('#')) continue;
        const auto text = line.find_first_not_of("# ");
        if (text != std::string_view::npos) out.emplace_back(line.substr(text));
    }
    return out;
}

struct Example {
    Block request;
    std::optional<Block> answer;
};

// The examples in document order, and the fenced blocks of `checked_langs` that are neither an
// example nor an answer (as "line N: ```lang"): those would escape the test.
struct Examples {
    std::vector<Example> examples;
    std::vector<std::string> strays;
};

inline Examples examples_of(const std::vector<Block>& blocks, const std::vector<std::string>& checked_langs) {
    Examples out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].id()) {
            Example example{blocks[i], std::nullopt};
            const auto& next = i + 1 < blocks.size() ? blocks[i + 1] : blocks[i];
            if (i + 1 < blocks.size() && !next.id() && (next.lang == "json" || next.lang == "http")) example.answer = blocks[++i];
            out.examples.push_back(std::move(example));
            continue;
        }
        for (const auto& lang : checked_langs) {
            if (blocks[i].lang == lang) out.strays.push_back("line " + std::to_string(blocks[i].line) + ": ```" + lang);
        }
    }
    return out;
}

// A document's examples by id, and what keeps a test from running each of them exactly once: a
// block that is neither an example nor an answer, an id given twice, an example the test does not
// run (`run_ids`), an id the test runs that the document lacks.
struct ExampleIndex {
    std::map<std::string, Example> by_id;
    std::vector<std::string> problems;
};

inline ExampleIndex index_examples(std::string_view markdown, const std::vector<std::string>& checked_langs,
                                   const std::vector<std::string>& run_ids) {
    ExampleIndex index;
    const auto found = examples_of(fenced_blocks(markdown), checked_langs);
    for (const auto& stray : found.strays) index.problems.push_back(stray + " is neither an example nor an answer");
    for (const auto& example : found.examples) {
        if (!index.by_id.emplace(*example.request.id(), example).second) index.problems.push_back("id given twice: " + *example.request.id());
    }
    for (const auto& [id, example] : index.by_id) {
        if (std::find(run_ids.begin(), run_ids.end(), id) == run_ids.end()) index.problems.push_back("example " + id + " is not run");
    }
    for (const auto& id : run_ids) {
        if (!index.by_id.contains(id)) index.problems.push_back("example " + id + " is not in the document");
    }
    return index;
}

namespace detail {

inline constexpr std::string_view kBareMark = "\x01" "bare:";

inline std::string escape_regex(std::string_view text) {
    static const std::string special = R"(\^$.|?*+()[]{}/-)";
    std::string out;
    for (const char c : text) {
        if (special.find(c) != std::string::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The pattern of one placeholder's content ("base64: the key"), or nothing when it names no form.
inline std::optional<std::string> form_pattern(std::string_view content) {
    auto form = std::string(content.substr(0, content.find(':')));
    while (!form.empty() && form.back() == ' ') form.pop_back();
    if (form == "base64") {
        return std::string("(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{4}|[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)");
    }
    if (form == "hex") return std::string("[0-9A-F]+");
    if (form == "time") return std::string(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.000Z)");
    if (form == "text") return std::string(R"([\s\S]*)");
    if (form == "uuid") return std::string("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    if (form.starts_with("PEM ")) {
        const auto label = escape_regex(form.substr(4));
        return "-----BEGIN " + label + "-----\\r\\n(?:[A-Za-z0-9+/=]{1,64}\\r\\n)+-----END " + label + "-----\\r\\n";
    }
    return std::nullopt;
}

// A doc string as a whole-text pattern, or nothing when it holds no placeholder.
inline std::optional<std::regex> string_pattern(const std::string& text) {
    std::string pattern;
    bool any = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = text.find('<', at);
        const auto close = open == std::string::npos ? std::string::npos : text.find('>', open);
        if (close == std::string::npos) {
            pattern += escape_regex(text.substr(at));
            break;
        }
        pattern += escape_regex(text.substr(at, open - at));
        if (auto form = form_pattern(std::string_view(text).substr(open + 1, close - open - 1))) {
            pattern += "(?:" + *form + ")";
            any = true;
        } else {
            pattern += escape_regex(text.substr(open, close - open + 1));
        }
        at = close + 1;
    }
    if (!any) return std::nullopt;
    return std::regex(pattern);
}

inline std::string type_of(const Json& value) {
    if (value.is_number_integer()) return "integer";
    return value.type_name();
}

}  // namespace detail

// A document's JSON: bare <form> placeholders outside strings are taken in as marked strings.
// Throws nlohmann's parse error for anything else that is not JSON.
inline Json parse_doc_json(std::string_view text) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') in_string = true;
        if (c == '<') {
            const auto close = text.find('>', i);
            if (close != std::string_view::npos) {
                out += Json(std::string(detail::kBareMark) + std::string(text.substr(i + 1, close - i - 1))).dump();
                i = close;
                continue;
            }
        }
        out.push_back(c);
    }
    return Json::parse(out);
}

// Where `actual` differs from the document's `doc`: one text per difference, led by its path.
inline void compare_json(const Json& doc, const Json& actual, const std::string& path, std::vector<std::string>& faults) {
    const auto fault = [&](const std::string& what) { faults.push_back((path.empty() ? "(top)" : path) + ": " + what); };
    if (doc.is_string() && doc.get_ref<const std::string&>().starts_with(detail::kBareMark)) {
        const auto form = doc.get<std::string>().substr(detail::kBareMark.size());
        if (form.starts_with("integer")) {
            if (!actual.is_number_integer()) fault("expected an integer, got " + actual.dump());
        } else {
            fault("unknown bare placeholder <" + form + ">");
        }
        return;
    }
    if (detail::type_of(doc) != detail::type_of(actual)) {
        fault("expected a " + detail::type_of(doc) + ", got " + actual.dump());
        return;
    }
    if (doc.is_object()) {
        std::vector<std::string> doc_keys, actual_keys;
        for (const auto& [key, value] : doc.items()) doc_keys.push_back(key);
        for (const auto& [key, value] : actual.items()) actual_keys.push_back(key);
        if (doc_keys != actual_keys) {
            fault("keys " + Json(doc_keys).dump() + " expected, got " + Json(actual_keys).dump());
            return;
        }
        for (const auto& [key, value] : doc.items()) compare_json(value, actual.at(key), path + "." + key, faults);
        return;
    }
    if (doc.is_array()) {
        if (doc.size() != actual.size()) {
            fault(std::to_string(doc.size()) + " elements expected, got " + actual.dump());
            return;
        }
        for (std::size_t i = 0; i < doc.size(); ++i) compare_json(doc[i], actual[i], path + "[" + std::to_string(i) + "]", faults);
        return;
    }
    if (doc.is_string()) {
        const auto& text = doc.get_ref<const std::string&>();
        if (auto pattern = detail::string_pattern(text)) {
            if (!std::regex_match(actual.get_ref<const std::string&>(), *pattern)) fault("does not match " + Json(text).dump() + ": " + actual.dump());
            return;
        }
    }
    if (doc != actual) fault("expected " + doc.dump() + ", got " + actual.dump());
}

inline std::vector<std::string> compare_json(const Json& doc, const Json& actual) {
    std::vector<std::string> faults;
    compare_json(doc, actual, "", faults);
    return faults;
}

// Whether a text matches a document text that may hold placeholders (header values).
inline bool matches_doc_text(const std::string& doc, const std::string& actual) {
    if (auto pattern = detail::string_pattern(doc)) return std::regex_match(actual, *pattern);
    return doc == actual;
}

// A request text with its placeholders filled: <N bytes> by N letters 'a', every other <name> by
// `values[name]`. Unknown names are returned in `unknown`.
inline std::string fill_request(const std::string& text, const std::map<std::string, std::string>& values,
                                std::vector<std::string>& unknown) {
    static const std::regex kBytes(R"((\d+) bytes)");
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = text.find('<', at);
        const auto close = open == std::string::npos ? std::string::npos : text.find('>', open);
        if (close == std::string::npos) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, open - at);
        const auto name = text.substr(open + 1, close - open - 1);
        std::smatch count;
        if (std::regex_match(name, count, kBytes)) {
            out += std::string(std::stoul(count[1]), 'a');
        } else if (const auto it = values.find(name); it != values.end()) {
            out += it->second;
        } else {
            unknown.push_back(name);
        }
        at = close + 1;
    }
    return out;
}


// An HTTP answer as read off the wire: the status, the headers (names in lower case), the body.
struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string head;
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return std::nullopt;
    }
};

namespace detail {

inline std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The lines of `text` split at `separator`.
inline std::vector<std::string> lines_of(const std::string& text, std::string_view separator) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find(separator, at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + separator.size();
    }
    return lines;
}

// "Name: value" as (lower-case name, value), or nothing.
inline std::optional<std::pair<std::string, std::string>> header_line(const std::string& line) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const auto value = line.find_first_not_of(' ', colon + 1);
    return std::pair{lower(line.substr(0, colon)), value == std::string::npos ? std::string() : line.substr(value)};
}

}  // namespace detail

// The answer in `raw` (everything the server wrote); status 0 when it holds none.
inline HttpAnswer parse_http_answer(const std::string& raw) {
    HttpAnswer answer;
    const auto head_end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return answer;
    answer.status = std::atoi(raw.c_str() + 9);
    answer.head = raw.substr(0, head_end);
    answer.body = raw.substr(head_end + 4);
    const auto lines = detail::lines_of(answer.head, "\r\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (auto header = detail::header_line(lines[i])) answer.headers.push_back(std::move(*header));
    }
    return answer;
}

// A document's request block as bytes on the wire: CR LF line ends, and a Content-Length for a body
// that has none; with `close`, also "Connection: close", so the answer ends with the connection.
inline std::string wire_request(const std::string& text, bool close) {
    const auto split = text.find("\n\n");
    std::string body = split == std::string::npos ? std::string() : text.substr(split + 2);
    if (body.ends_with('\n')) body.pop_back();
    std::string wire;
    bool has_length = false;
    for (const auto& line : detail::lines_of(text.substr(0, split), "\n")) {
        if (line.empty()) continue;
        has_length = has_length || detail::lower(line).starts_with("content-length:");
        wire += line + "\r\n";
    }
    if (!body.empty() && !has_length) wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) wire += "Connection: close\r\n";
    return wire + "\r\n" + body;
}

// Where an answer differs from a document's ```http answer block: its status, the headers it lists
// (placeholders allowed in the values) and its body (JSON compared as JSON, else as text; a block
// without a body wants none).
inline std::vector<std::string> judge_http_answer(const Block& expected, const HttpAnswer& answer) {
    std::vector<std::string> faults;
    const auto split = expected.text.find("\n\n");
    const auto head = detail::lines_of(expected.text.substr(0, split), "\n");
    const int status = std::atoi(head.front().c_str() + 9);
    if (status != answer.status) faults.push_back("status " + std::to_string(status) + " expected, got " + std::to_string(answer.status));
    for (std::size_t i = 1; i < head.size(); ++i) {
        const auto wanted = detail::header_line(head[i]);
        if (!wanted) continue;
        const auto got = answer.header(wanted->first);
        if (!got || !matches_doc_text(wanted->second, *got)) faults.push_back("header \"" + head[i] + "\" expected, got " + got.value_or("none"));
    }
    std::string body = split == std::string::npos ? std::string() : expected.text.substr(split + 2);
    while (body.ends_with('\n')) body.pop_back();
    if (body.empty()) {
        if (!answer.body.empty()) faults.push_back("no body expected, got " + answer.body);
        return faults;
    }
    std::optional<Json> doc;
    try {
        doc = parse_doc_json(body);
    } catch (const nlohmann::json::exception&) {
        if (body != answer.body) faults.push_back("body " + Json(body).dump() + " expected, got " + Json(answer.body).dump());
        return faults;
    }
    const auto actual = Json::parse(answer.body, nullptr, false);
    if (actual.is_discarded()) {
        faults.push_back("a JSON body expected, got " + Json(answer.body).dump());
        return faults;
    }
    for (auto& fault : compare_json(*doc, actual)) faults.push_back(std::move(fault));
    return faults;
}

}  // namespace talv::test::docs
