/*
 * Parses the model's answer into a raw prompt result and tolerates the shapes models return.
 * parse_melvik_prompt_result extracts a JSON candidate, parses only its first value and unwraps up
 * to two layers of JSON inside a string. It then tries the strict reader and, for objects that
 * reader rejects, a lenient normalizer that maps alias keys into the strict layout and reads that.
 * If no JSON parses at all, a plain-text recovery looks for a marked English prompt.
 */
#include "creative/melvik_prompt_parse.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>

#include "creative/melvik_prompt_request.hpp"
#include "util/utf8.hpp"

namespace vv::creative {
namespace {

constexpr std::string_view kNotJson = "模型结果不是可解析的 JSON";
constexpr std::string_view kStringNotJson = "模型结果中的 JSON 字符串无法解析";
constexpr std::string_view kNoProsePrompt = "模型纯文本中没有可用的英文 Suno 提示词";
constexpr std::string_view kFieldsPrefix = "模型结果字段不符合提示词结构：";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Trimmed, every leading U+FEFF removed, trimmed again.
std::string_view strip_answer(std::string_view text) {
  text = utf8::trim_white_space(text);
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return utf8::trim_white_space(text);
}

bool json_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool json_delimiter(char c) {
  return c == '"' || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Where the string that starts at `pos` (a quote) ends, past its closing quote.
std::size_t string_end(std::string_view text, std::size_t pos) {
  // A backslash skips the next character, so an escaped quote does not close the string. A string
  // that is never closed runs to the end of the text.
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the first JSON value that starts at `pos`; the rest of the text when it never
// closes (the strict parse then reports the fault).
std::size_t value_end(std::string_view text, std::size_t pos) {
  const char first = text[pos];
  if (first == '"') return string_end(text, pos);
  if (first == '{' || first == '[') {
    // Braces and brackets share one depth counter and are not matched by kind. Strings are skipped
    // whole so braces inside them do not count; '{"a":"}"} tail' ends right after the second '}'.
    int depth = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  // A number or literal runs up to white space or a delimiter; anything else glued to it
  // stays in the token and makes it fail.
  std::size_t i = pos;
  while (i < text.size() && !json_blank(text[i]) && !json_delimiter(text[i])) ++i;
  return i;
}

const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first alias present in the object, whatever its value.
const nlohmann::json* first_present(const nlohmann::json& object,
                                    std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const nlohmann::json* v = find_member(object, key)) return v;
  }
  return nullptr;
}

// The whole text must be consumed, so "85x" and "" give nothing.
std::optional<double> read_decimal(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Percent signs at the end of a string are dropped, and a string value above 1 is read as a
// percentage: "85%" gives 0.85, while "0.9" stays 0.9. JSON numbers are not rescaled, so 85 stays
// 85 until the later clamp. Non-finite results and other types give nothing.
std::optional<double> confidence_of(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  std::optional<double> out;
  if (v->is_string()) {
    std::string_view text = v->get_ref<const std::string&>();
    while (text.ends_with('%')) text.remove_suffix(1);
    out = read_decimal(text);
    if (out && *out > 1) *out /= 100;
  } else if (v->is_number()) {
    out = v->get<double>();
  }
  if (out && !std::isfinite(*out)) return std::nullopt;
  return out;
}

uint32_t clamp_bpm(uint64_t x) {
  return uint32_t(std::clamp<uint64_t>(x, 40, 220));
}

// Gathers numbers in the order min, max, recommended from an object, every digit run from a
// string, or the single number. It then reads them as min, max and recommended, with the default
// 66–78 range recommending 72 when none are found. An object with no recommended value uses the
// midpoint of min and max, or whichever of the two is present; {min:60,max:80} gives 70.
MelvikBpm tempo_of(const nlohmann::json* v) {
  std::vector<uint32_t> numbers;
  if (v && v->is_object()) {
    auto pick = [&](std::initializer_list<std::string_view> keys) {
      return value_to_u32(first_present(*v, keys));
    };
    auto recommended = pick({"recommended", "value", "bpm"});
    auto min = pick({"min", "from"});
    auto max = pick({"max", "to"});
    if (!recommended) {
      if (min && max) {
        recommended = uint32_t((uint64_t(*min) + *max) / 2);
      } else {
        recommended = min ? min : max;
      }
    }
    for (const auto& n : {min, max, recommended}) {
      if (n) numbers.push_back(*n);
    }
  } else if (v && v->is_string()) {
    numbers = digit_runs(v->get_ref<const std::string&>());
  } else if (v && v->is_number()) {
    if (auto n = value_to_u32(v)) numbers.push_back(*n);
  }
  if (numbers.empty()) return {66, 78, 72};
  MelvikBpm bpm;
  bpm.min = clamp_bpm(numbers[0]);
  // A single number becomes a band of six above it, so "70" gives 70–76 recommending 70.
  if (numbers.size() == 1) {
    bpm.max = std::min<uint32_t>(bpm.min + 6, 220);
    bpm.recommended = bpm.min;
    return bpm;
  }
  const uint32_t b = numbers[1];
  bpm.max = b < bpm.min ? bpm.min : std::min<uint32_t>(b, 220);
  // With two numbers the recommendation is their midpoint, and with more it is the last one.
  // "60-80 bpm" gives 60–80 recommending 70, and "60 80 72" recommends 72.
  const uint64_t rec =
      numbers.size() == 2 ? (uint64_t(numbers[0]) + numbers[1]) / 2 : uint64_t(numbers.back());
  bpm.recommended = std::clamp(clamp_bpm(rec), bpm.min, bpm.max);
  return bpm;
}

nlohmann::json list_value(const nlohmann::json* v) {
  return nlohmann::json(value_to_list(v));
}

}  // namespace

// For a fenced answer, the result is the text between the first line break after the opening fence
// and the last fence. An answer that starts with a quote is kept whole as a JSON string. Otherwise
// the span from the first '{' to the last '}' is taken, and text with no such span is returned
// unchanged.
std::string_view extract_json_candidate(std::string_view text) {
  text = strip_answer(text);
  if (text.size() > 2 && text.starts_with("```")) {
    std::string_view rest = text.substr(3);
    if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
    if (auto fence = rest.rfind("```"); fence != std::string_view::npos) {
      rest = rest.substr(0, fence);
    }
    return utf8::trim_white_space(rest);
  }
  if (text.starts_with('"')) return text;
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return text.substr(open, close - open + 1);
  }
  return text;
}

namespace {

// The first JSON value of `text`; its error text starts with `what`, which says what was read.
std::expected<nlohmann::json, std::string> parse_first_json_value_as(std::string_view text,
                                                                     std::string_view what) {
  // Only the slice that value_end marks is parsed, so text after the first value is ignored and
  // "{...} Hope this helps" still parses. Input that is only white space gets the empty-answer
  // error.
  std::size_t start = 0;
  while (start < text.size() && json_blank(text[start])) ++start;
  if (start == text.size()) return std::unexpected(std::string(what) + "：响应为空");
  const std::string_view slice = text.substr(start, value_end(text, start) - start);
  try {
    return nlohmann::json::parse(slice);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(what) + "：" + e.what());
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_first_json_value(std::string_view text) {
  return parse_first_json_value_as(text, kNotJson);
}

std::optional<std::string> value_to_text(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->dump();
  if (v->is_string()) {
    std::string text = trim_text(v->get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

// Splits on newline, ASCII comma, semicolon and bar, and on the full-width comma and semicolon.
// Each piece is trimmed and empty ones are dropped, so "piano， strings;;cello" gives three items.
std::vector<std::string> split_list_items(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string t = trim_text(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  static constexpr std::string_view kWide[] = {"，", "；"};
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n' || c == ',' || c == ';' || c == '|') {
      flush();
      ++i;
      continue;
    }
    bool wide = false;
    for (std::string_view w : kWide) {
      if (text.substr(i).starts_with(w)) {
        flush();
        i += w.size();
        wide = true;
        break;
      }
    }
    if (wide) continue;
    piece += c;
    ++i;
  }
  flush();
  return out;
}

// A string is split into items, and an array keeps each element that value_to_text accepts. A lone
// number becomes one item. Arrays and objects nested inside an array are dropped.
std::vector<std::string> value_to_list(const nlohmann::json* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) return split_list_items(v->get_ref<const std::string&>());
  if (v->is_array()) {
    for (const auto& element : *v) {
      if (auto text = value_to_text(&element)) out.push_back(std::move(*text));
    }
  } else if (v->is_number()) {
    out.push_back(v->dump());
  }
  return out;
}

// Each maximal run of ASCII digits becomes one number, and a run too large for uint32_t is
// skipped; "x12y99999999999z3" gives {12, 3}.
std::vector<uint32_t> digit_runs(std::string_view text) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, value);
    if (ec == std::errc() && end == text.data() + j) out.push_back(value);
    i = j;
  }
  return out;
}

// A string yields its first digit run, so "120 bpm" gives 120 and "about 90-100" gives 90.
// Floating-point numbers and negatives give nothing.
std::optional<uint32_t> value_to_u32(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) {
    auto runs = digit_runs(v->get_ref<const std::string&>());
    if (runs.empty()) return std::nullopt;
    return runs.front();
  }
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n <= UINT32_MAX) return uint32_t(n);
  } else if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    if (n >= 0 && n <= int64_t(UINT32_MAX)) return uint32_t(n);
  }
  return std::nullopt;
}

// Each field is taken from the first alias key present, even when that key holds an unusable
// value, so a blank "analysisZh" hides a later "analysis". Only the English prompt is required.
// The Chinese prompt falls back to the analysis and the duration to 45, and the rebuilt object
// then goes through the strict reader.
std::expected<RawMelvikPromptResult, std::string> normalize_melvik_result(
    const nlohmann::json& object) {
  nlohmann::json rebuilt = nlohmann::json::object();
  const auto analysis =
      value_to_text(first_present(object, {"analysisZh", "analysis", "analysis_zh", "reasoning"}));
  rebuilt["analysisZh"] = analysis.value_or("");
  const auto prompt = value_to_text(first_present(
      object, {"sunoPromptEn", "sunoPrompt", "prompt", "promptEn", "suno_prompt_en"}));
  if (!prompt) return std::unexpected(std::string("模型结果缺少英文 Suno 提示词"));
  rebuilt["sunoPromptEn"] = *prompt;
  rebuilt["sunoPromptZh"] = value_to_text(first_present(object, {"sunoPromptZh", "promptZh",
                                                                 "prompt_zh", "suno_prompt_zh"}))
                                .value_or(analysis.value_or(""));
  const auto confidence = confidence_of(first_present(object, {"confidence", "score"}));
  rebuilt["confidence"] = confidence ? nlohmann::json(*confidence) : nlohmann::json(nullptr);
  rebuilt["genre"] = list_value(first_present(object, {"genre", "genres", "style"}));
  rebuilt["mood"] = list_value(first_present(object, {"mood", "moods"}));
  rebuilt["instruments"] = list_value(first_present(object, {"instruments", "instrument"}));
  rebuilt["bpm"] = melvik_bpm_to_value(tempo_of(first_present(object, {"bpm", "tempo"})));
  rebuilt["durationSeconds"] =
      value_to_u32(first_present(object, {"durationSeconds", "duration", "length"})).value_or(45);
  rebuilt["negativeTags"] =
      list_value(first_present(object, {"negativeTags", "negative", "exclude"}));
  rebuilt["evidenceCaseIds"] =
      list_value(first_present(object, {"evidenceCaseIds", "evidence", "caseIds"}));
  rebuilt["warnings"] = list_value(first_present(object, {"warnings", "warning"}));
  auto read = read_raw_result(rebuilt);
  if (!read) return std::unexpected("模型结果兼容归一化失败：" + read.error());
  return std::move(*read);
}

// Skips leading blank lines, then joins lines until one starts with "analysis", "negative" or
// "中文". Surrounding '*', '-', '`' and spaces are then stripped. The result must reach 30
// characters and contain "instrumental" in any letter case.
std::optional<std::string> prompt_from_remainder(std::string_view text) {
  std::vector<std::string> kept;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = trim_text(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (kept.empty() && line.empty()) continue;
    const std::string lower = utf8::ascii_lower(line);
    if (lower.starts_with("analysis") || lower.starts_with("negative") ||
        lower.starts_with("中文")) {
      break;
    }
    kept.push_back(std::move(line));
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += ' ';
    joined += kept[i];
  }
  auto strip = [](char c) { return c == '*' || c == '-' || c == '`' || c == ' '; };
  std::size_t b = 0, e = joined.size();
  while (b < e && strip(joined[b])) ++b;
  while (e > b && strip(joined[e - 1])) --e;
  std::string prompt = joined.substr(b, e - b);
  if (char_count(prompt) < 30) return std::nullopt;
  if (utf8::ascii_lower(prompt).find("instrumental") == std::string::npos) return std::nullopt;
  return prompt;
}

std::optional<RawMelvikPromptResult> recover_plain_text_prompt(std::string_view answer) {
  const std::string_view text = strip_answer(answer);
  const std::string lower = utf8::ascii_lower(text);
  std::optional<std::string> prompt;
  // ascii_lower keeps the byte length, so positions found in lower index text directly. Markers
  // are tried in the listed order and the first whose remainder passes wins; "prompt:" also
  // matches inside "suno prompt:". If no marker works, the text from the first "instrumental"
  // onward is tried.
  for (std::string_view marker : {"suno prompt:", "suno prompt：",
                                  "english prompt:", "english prompt：", "prompt:", "prompt："}) {
    const auto at = lower.find(marker);
    if (at == std::string::npos) continue;
    prompt = prompt_from_remainder(text.substr(at + marker.size()));
    if (prompt) break;
  }
  if (!prompt) {
    const auto at = lower.find("instrumental");
    if (at != std::string::npos) prompt = prompt_from_remainder(text.substr(at));
  }
  if (!prompt) return std::nullopt;
  RawMelvikPromptResult out;
  out.suno_prompt_en = std::move(*prompt);
  out.bpm = {66, 78, 72};
  out.duration_seconds = 45;
  out.warnings = {"模型未使用 JSON 包装，已从可执行英文提示词中恢复结果。"};
  return out;
}

std::expected<RawMelvikPromptResult, std::string> parse_melvik_prompt_result(
    std::string_view answer) {
  std::string failure;
  auto value = parse_first_json_value(extract_json_candidate(answer));
  if (value) {
    // Up to two string layers are unwrapped; a JSON string holding an escaped object parses to
    // that object. A layer that fails to parse replaces the value with its error.
    for (int unwrapped = 0; unwrapped < 2 && value->is_string(); ++unwrapped) {
      const std::string inner = value->get<std::string>();
      auto next = parse_first_json_value_as(extract_json_candidate(inner), kStringNotJson);
      if (!next) {
        value = std::move(next);
        break;
      }
      value = std::move(next);
    }
  }
  if (value) {
    // The strict reader is tried first on any parsed value. Only objects get the lenient fallback,
    // and its errors carry the fields prefix.
    if (auto strict = read_raw_result(*value)) return std::move(*strict);
    if (!value->is_object()) {
      return std::unexpected(std::string(kFieldsPrefix) + "模型结果 JSON 不是对象");
    }
    auto lenient = normalize_melvik_result(*value);
    if (!lenient) return std::unexpected(std::string(kFieldsPrefix) + lenient.error());
    return lenient;
  }
  // Plain-text recovery runs on the original answer only when no JSON could be parsed. If it also
  // fails, the parse error and the recovery failure are joined.
  failure = value.error();
  if (auto recovered = recover_plain_text_prompt(answer)) return std::move(*recovered);
  return std::unexpected(failure + "；" + std::string(kNoProsePrompt));
}

}  // namespace vv::creative
