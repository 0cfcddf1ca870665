/*
 * Turns an arbitrary task-status answer of a generation API into one flat record.
 * normalize_task_response takes the status from the top level or from a "data" object and maps it
 * to succeeded, failed, pending or processing. find_media_url searches the whole answer for a
 * media address, first through the kind's member names, then through an HTML tag inside a text
 * field, then through nested containers. The first error.message is kept, and extract_progress
 * supplies the progress value. A success without a usable address is reported as a failure with a
 * fixed message.
 */
#include "creative/melvik_responses.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cmath>
#include <regex>

#include "util/utf8.hpp"

namespace vv::creative {
namespace {

// Matches are found left to right and do not overlap, and replaced text is not rescanned:
// "&amp;amp;" becomes "&amp;" in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Words match exactly after trimming and ASCII lowering, so "Completed " maps to succeeded, while
// "in_progress" or any unlisted word maps to processing, as does an absent status.
std::string map_status(const std::optional<std::string>& raw) {
  if (!raw) return "processing";
  const std::string s = utf8::ascii_lower(utf8::trim_white_space(*raw));
  for (std::string_view w : {"done", "success", "complete", "succeeded", "completed"}) {
    if (s == w) return "succeeded";
  }
  for (std::string_view w :
       {"error", "failed", "failure", "canceled", "cancelled", "incomplete", "unsuccessful"}) {
    if (s == w) return "failed";
  }
  for (std::string_view w : {"queued", "pending", "submitted"}) {
    if (s == w) return "pending";
  }
  return "processing";
}

// members are listed in priority order; tag is the HTML element searched inside text fields.
struct KindTable {
  std::vector<std::string_view> members;
  std::string_view tag;
};

// Any kind other than "image" or "music", including an unknown one, uses the video table.
const KindTable& kind_table(std::string_view kind) {
  static const KindTable kImage{{"image_url", "imageUrl", "cld2ImageUrl", "result_url", "url"},
                                "img"};
  static const KindTable kMusic{
      {"audio_url", "audioUrl", "cld2AudioUrl", "mp3_url", "result_url", "url"}, "audio"};
  static const KindTable kVideo{{"video_url", "videoUrl", "cld2VideoUrl", "result_url", "url"},
                                "video"};
  if (kind == "image") return kImage;
  if (kind == "music") return kMusic;
  return kVideo;
}

const std::regex& tag_pattern(std::string_view tag) {
  auto make = [](std::string_view t) {
    // Captures the src value of the element's opening tag, quoted with either quote mark; icase
    // lets <IMG SRC='…'> match too.
    return std::regex("<" + std::string(t) + "\\b[^>]*\\bsrc\\s*=\\s*[\"']([^\"']+)[\"']",
                      std::regex::ECMAScript | std::regex::icase);
  };
  static const std::regex kImg = make("img");
  static const std::regex kAudio = make("audio");
  static const std::regex kVideo = make("video");
  if (tag == "img") return kImg;
  if (tag == "audio") return kAudio;
  return kVideo;
}

// A string must be a number in full: from_chars accepts no leading '+' or blank, so " 50" gives
// nothing.
std::optional<double> number_of(const nlohmann::json& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
  }
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> string_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string text(utf8::trim_white_space(utf8::to_valid(it->get_ref<const std::string&>())));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> normalize_media_url(std::string_view text) {
  const std::string valid = utf8::to_valid(text);
  std::string s = replace_all(utf8::trim_white_space(valid), "&amp;", "&");
  s = replace_all(s, "&#38;", "&");
  if (s.size() >= 11 && (s.starts_with("data:image/") || s.starts_with("data:audio/") ||
                         s.starts_with("data:video/"))) {
    return s;
  }
  // The address returned is the unescaped text itself, not a re-serialised form of the parsed URI.
  auto parsed = boost::urls::parse_absolute_uri(s);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  if (utf8::ascii_lower(url.scheme()) != "https") return std::nullopt;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  if (!url.encoded_user().empty() || url.has_password()) return std::nullopt;
  return s;
}

// The search is depth-first and the first hit wins. Arrays are searched element by element. Inside
// a value, the kind's members come first, then a tag in "text", then the containers in the listed
// order. A member holding a rejected address does not end the search.
std::optional<std::string> find_media_url(const nlohmann::json& value, std::string_view kind) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto hit = find_media_url(element, kind)) return hit;
    }
    return std::nullopt;
  }
  const KindTable& table = kind_table(kind);
  for (std::string_view member : table.members) {
    if (auto text = string_field(value, member)) {
      if (auto url = normalize_media_url(*text)) return url;
    }
  }
  if (auto text = string_field(value, "text")) {
    std::smatch match;
    if (std::regex_search(*text, match, tag_pattern(table.tag))) {
      if (auto url = normalize_media_url(match[1].str())) return url;
    }
  }
  if (value.is_object()) {
    for (std::string_view container : {"output", "content", "data", "items", "artifacts"}) {
      auto it = value.find(container);
      if (it == value.end()) continue;
      if (auto hit = find_media_url(*it, kind)) return hit;
    }
  }
  return std::nullopt;
}

std::optional<int> extract_progress(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<double> raw;
  // The first key holding a number or a numeric string wins, and "data" is consulted only when no
  // key does.
  for (std::string_view key :
       {"progress", "progress_percent", "progressPercent", "percent_complete", "percentComplete"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (auto n = number_of(*it)) {
      raw = n;
      break;
    }
  }
  if (!raw) {
    auto data = value.find("data");
    if (data == value.end()) return std::nullopt;
    auto inner = extract_progress(*data);
    if (!inner) return std::nullopt;
    raw = double(*inner);
  }
  double v = *raw;
  if (std::isnan(v) || std::isinf(v) || v < 0) return std::nullopt;
  // Values strictly between 0 and 1 are shares: 0.42 gives 42, but 1 stays 1. The cap of 99 means
  // a task still in progress never shows 100, and 150 gives 99.
  if (v > 0 && v < 1) v *= 100;
  v = std::clamp(v, 0.0, 99.0);
  return int(std::round(v));
}

nlohmann::json normalize_task_response(const nlohmann::json& response, std::string_view kind,
                                       std::string_view task_id) {
  const nlohmann::json* data = &response;
  // data stays the whole response unless "data" is an object.
  if (response.is_object()) {
    auto it = response.find("data");
    if (it != response.end() && it->is_object()) data = &*it;
  }
  // The top-level status wins over data.status; the media search covers the whole response.
  auto raw_status = string_field(response, "status");
  if (!raw_status) raw_status = string_field(*data, "status");
  std::string status = map_status(raw_status);
  const auto result_url = find_media_url(response, kind);
  std::string error_message;
  // The top-level error is tried first; an error object without a string message is skipped.
  for (const nlohmann::json* source : {&response, data}) {
    if (!source->is_object()) continue;
    auto error = source->find("error");
    if (error == source->end() || !error->is_object()) continue;
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) {
      error_message = message->get<std::string>();
      break;
    }
  }
  std::optional<int> progress;
  // 100 appears only for a success with an address. A success without an address becomes a
  // failure, overwrites any error text with the fixed message, and reports the extracted progress,
  // which is at most 99.
  if (status == "succeeded" && result_url) {
    progress = 100;
  } else {
    if (status == "succeeded") {
      status = "failed";
      error_message = std::string(kFinishedWithoutMedia);
    }
    progress = extract_progress(response);
  }
  // job_id and task_id carry the same id; a missing progress or address is written as null.
  return {
      {"error_message", error_message},
      {"job_id", task_id},
      {"kind", kind},
      {"progress", progress ? nlohmann::json(*progress) : nlohmann::json(nullptr)},
      {"result_url", result_url ? nlohmann::json(*result_url) : nlohmann::json(nullptr)},
      {"status", status},
      {"task_id", task_id},
  };
}

}  // namespace vv::creative
