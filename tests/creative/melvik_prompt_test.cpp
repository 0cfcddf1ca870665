// The music-prompt assistant's pure parts: endpoint choice, the request body (pinned byte for
// byte), reading the answer text, parsing real-looking answers and checking them.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "creative/melvik_prompt_checks.hpp"
#include "creative/melvik_prompt_parse.hpp"
#include "creative/melvik_prompt_request.hpp"

namespace vv::creative {
namespace {

using nlohmann::json;

// The prompt is long enough and contains "Instrumental", so it passes both the length check and
// the prose-recovery word check.
const std::string kLongPrompt =
    "Instrumental only, neo-classical piano and harp, 92 BPM, elegant arc, no vocals";

// A complete answer in schema form. Its bpm 88/96/92 and confidence 0.8 are the values the parse
// tests expect back.
std::string full_answer() {
  return R"({"analysisZh":"以钢琴和竖琴塑造克制而高级的氛围。","genre":["neo-classical"],)"
         R"("mood":["elegant"],"instruments":["piano","harp"],)"
         R"("bpm":{"min":88,"max":96,"recommended":92},"durationSeconds":60,)"
         R"("sunoPromptEn":")" +
         kLongPrompt +
         R"(","sunoPromptZh":"纯音乐，钢琴与竖琴，优雅递进，不使用人声。",)"
         R"("negativeTags":["vocals"],"evidenceCaseIds":["c1"],"confidence":0.8,"warnings":[]})";
}

// Provider names are trimmed and matched without regard to case. An unknown name is refused, and
// the message quotes the trimmed name, which is empty when the input is blank.
TEST(MelvikEndpoint, ThreeProvidersByNormalisedName) {
  EXPECT_EQ(*melvik_prompt_endpoint(" OpenAI "), "https://api.openai.com/v1/responses");
  EXPECT_EQ(*melvik_prompt_endpoint("DEEPSEEK"), "https://api.deepseek.com/responses");
  EXPECT_EQ(*melvik_prompt_endpoint("velmora"), "https://api.velmora.ai/v1/responses");
  EXPECT_EQ(melvik_prompt_endpoint("openai2").error(),
            "Melvik 提示词助手需要 OpenAI、DeepSeek 或 Velmora Responses "
            "API，当前提供商“openai2”不受支持");
  EXPECT_EQ(
      melvik_prompt_endpoint("  ").error(),
      "Melvik 提示词助手需要 OpenAI、DeepSeek 或 Velmora Responses API，当前提供商“”不受支持");
}

// Fixes the whole request body as a string. Any change to field order, default text, limits or
// schema wording fails here.
TEST(MelvikRequest, BodyIsPinnedByteForByte) {
  // A blank watch_style produces the default text in the brief. desired_style is cut from 200 to
  // 160 characters. An unset requested_bpm is sent as null.
  MelvikPromptInput input;
  input.business_line = "腕表";
  input.brand = "Aurel";
  input.watch_collection = "Tide";
  input.watch_style = std::string("   ");
  input.desired_style = std::string(200, 'x');
  input.duration_seconds = 30;
  input.campaign_context = {"tone: calm"};
  input.evidence_cases = {{"c1", "Case \"one\"", "", "calm", "", "60-70"}};
  // This is the system text with no repair note. The retry variant appends a line to it.
  const std::string system =
      "You are Ondrelle, Velmora Vido's Melvik music prompt assistant. Create a premium, "
      "instrumental-only Suno V5.5 BGM plan for a watch or brand campaign. Do not imitate named "
      "artists. Do not use lyrics, brand names as sung phrases, vocals, humming, speech, "
      "chanting, or markdown. Produce only JSON that matches the supplied schema. Evidence case "
      "IDs may only come from allowedEvidenceCaseIds. The English prompt must stay under 900 "
      "characters and include genre, mood, BPM, 2-5 instruments, a compact arrangement arc, "
      "premium advertising mix, and instrumental-only wording. The Chinese prompt is an "
      "accurate business explanation, not a literal translation. Match durationSeconds to the "
      "requested value.";
  // The brief itself is a compact JSON object. allowedEvidenceCaseIds is derived from the ids of
  // the evidence cases.
  const std::string brief =
      R"({"allowedEvidenceCaseIds":["c1"],"brand":"Aurel","businessLine":"腕表",)"
      R"("campaignContext":["tone: calm"],"desiredStyle":")" +
      std::string(160, 'x') +
      R"(","durationSeconds":30,"evidenceCases":[{"bpmRange":"60-70","genre":"",)"
      R"("id":"c1","instruments":"","mood":"calm","title":"Case \"one\""}],)"
      R"("requestedBpm":null,"watchCollection":"Tide","watchStyle":"由助手判断"})";
  const std::string arr = R"({"items":{"type":"string"},)";
  const std::string bound = R"({"maximum":220,"minimum":40,"type":"integer"})";
  const std::string schema =
      R"({"additionalProperties":false,"properties":{)"
      R"("analysisZh":{"maxLength":480,"minLength":8,"type":"string"},)"
      R"("bpm":{"additionalProperties":false,"properties":{"max":)" +
      bound + R"(,"min":)" + bound + R"(,"recommended":)" + bound +
      R"(},"required":["min","max","recommended"],"type":"object"},)"
      R"("confidence":{"maximum":1,"minimum":0,"type":"number"},)"
      R"("durationSeconds":{"maximum":360,"minimum":10,"type":"integer"},)"
      R"("evidenceCaseIds":)" +
      arr +
      R"("maxItems":6,"type":"array"},)"
      R"("genre":)" +
      arr +
      R"("maxItems":4,"minItems":1,"type":"array"},)"
      R"("instruments":)" +
      arr +
      R"("maxItems":5,"minItems":2,"type":"array"},)"
      R"("mood":)" +
      arr +
      R"("maxItems":4,"minItems":1,"type":"array"},)"
      R"("negativeTags":)" +
      arr +
      R"("maxItems":12,"type":"array"},)"
      R"("sunoPromptEn":{"maxLength":900,"minLength":30,"type":"string"},)"
      R"("sunoPromptZh":{"maxLength":900,"minLength":12,"type":"string"},)"
      R"("warnings":)" +
      arr +
      R"("maxItems":6,"type":"array"}},)"
      R"("required":["analysisZh","genre","mood","instruments","bpm","durationSeconds",)"
      R"("sunoPromptEn","sunoPromptZh","negativeTags","evidenceCaseIds","confidence","warnings"],)"
      R"("type":"object"})";
  // The system text and the brief each travel as JSON string values inside input_text items. The
  // brief therefore appears double-encoded in the body.
  auto body_with = [&](const std::string& system_text) {
    return R"({"input":[{"content":[{"text":)" + json(system_text).dump() +
           R"(,"type":"input_text"}],"role":"system"},{"content":[{"text":)" + json(brief).dump() +
           R"(,"type":"input_text"}],"role":"user"}],"max_output_tokens":1600,"model":"gpt-x",)"
           R"("reasoning":{"effort":"low"},"temperature":0.45,"text":{"format":{"name":)"
           R"("melvik_music_prompt","schema":)" +
           schema + R"(,"strict":true,"type":"json_schema"}}})";
  };
  // With no repair note the system text is sent as is. With a note, a newline and a fixed repair
  // sentence ending in the note are appended.
  EXPECT_EQ(build_melvik_prompt_request("gpt-x", input, std::nullopt).dump(), body_with(system));
  EXPECT_EQ(build_melvik_prompt_request("gpt-x", input, std::string("缺字段")).dump(),
            body_with(system + "\n上一次输出未能通过结构校验。仅修复 JSON 结构和无效字段：缺字段"));
}

// With no cases, both evidence keys are empty arrays rather than null or absent, and a set
// requested_bpm is sent as a number.
TEST(MelvikRequest, EmptyEvidenceSendsTwoEmptyArrays) {
  MelvikPromptInput input;
  input.requested_bpm = 100;
  const json body = build_melvik_prompt_request("m", input, std::nullopt);
  const json brief = json::parse(body["input"][1]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(brief["evidenceCases"], json::array());
  EXPECT_EQ(brief["allowedEvidenceCaseIds"], json::array());
  EXPECT_EQ(brief["requestedBpm"], 100);
}

// In the first case, "c" is picked over "a" and "b": the last output_text item across message
// items wins. An empty text from a message still beats a top-level output_text. Without message
// text, the top-level field is used. Items of other types are read from an output_text field,
// while reasoning_text and reasoning content are skipped. If output is not an array, or the reply
// is not an object, the result is nullopt.
TEST(MelvikAnswerText, ThreePassesFirstHitWins) {
  struct Case {
    const char* reply;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"output":[{"type":"message","content":[{"type":"output_text","text":"a"}]},
                     {"type":"message","content":[{"type":"output_text","text":"b"},
                                                  {"type":"output_text","text":"c"}]}]})",
       "c"},
      {R"({"output":[{"type":"message","content":[{"type":"output_text","text":""}]}],
           "output_text":"late"})",
       ""},
      {R"({"output":[{"type":"reasoning","content":[{"type":"x","text":"no"}]}],
           "output_text":"top"})",
       "top"},
      {R"({"output":[{"type":"tool","content":[{"type":"reasoning_text","text":"no"},
                                               {"type":"x","output_text":"yes"}]}]})",
       "yes"},
      {R"({"output":[{"type":"message","content":[{"type":"output_text","output_text":"alt"}]}]})",
       "alt"},
      {R"({"output":"nope"})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_response_output_text(json::parse(c.reply)), c.text) << c.reply;
  }
}

// text_or_default trims, uses the fallback for blank or missing text, and cuts to 160 characters.
// compact_for_log joins whitespace runs into single spaces, trims, and cuts to 180 characters.
TEST(MelvikTextHelpers, DefaultsAndCompaction) {
  EXPECT_EQ(text_or_default(std::nullopt, "fb"), "fb");
  EXPECT_EQ(text_or_default(std::string(" \t "), "fb"), "fb");
  EXPECT_EQ(text_or_default(std::string(" 钢琴 "), "fb"), "钢琴");
  EXPECT_EQ(text_or_default(std::string(200, 'y'), "fb"), std::string(160, 'y'));
  EXPECT_EQ(compact_for_log("  one\n\ttwo   three \n"), "one two three");
  EXPECT_EQ(compact_for_log(std::string(300, 'z')).size(), 180u);
}

TEST(MelvikRecords, CasesAndThePlanAsJson) {
  // Absent fields become empty strings and unknown keys are ignored. A null field, or a missing
  // title, refuses the case.
  auto partial = read_evidence_case(json::parse(R"({"id":"c1","title":"t","x":[1]})"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(evidence_case_to_value(*partial).dump(),
            R"({"bpmRange":"","genre":"","id":"c1","instruments":"","mood":"","title":"t"})");
  EXPECT_FALSE(read_evidence_case(json::parse(R"({"id":"c1","title":"t","mood":null})")));
  EXPECT_FALSE(read_evidence_case(json::parse(R"({"id":"c1"})")));

  // A default plan still writes all 15 keys. A NaN confidence is written as null, and analysisZh
  // comes first in the output.
  MelvikMusicPrompt plan;
  plan.confidence = std::numeric_limits<double>::quiet_NaN();
  const json written = music_prompt_to_value(plan);
  EXPECT_EQ(written.size(), 15u);
  EXPECT_EQ(written["confidence"], nullptr);
  EXPECT_EQ(written["bpm"].dump(), R"({"max":0,"min":0,"recommended":0})");
  EXPECT_EQ(written.begin().key(), "analysisZh");
}

// --- parsing ------------------------------------------------------------------------

TEST(MelvikParse, WrappedAnswersReadLikeTheBareJson) {
  // Each wrapped form must parse to the same plan as the bare JSON: code fences, one or more BOMs,
  // prose before and after, and the answer encoded as a JSON string once or twice.
  const std::string bare = full_answer();
  const std::string wrapped[] = {
      bare,
      "```json\n" + bare + "\n```",
      "\xEF\xBB\xBF" + bare,
      "  \xEF\xBB\xBF\xEF\xBB\xBF ```\n" + bare + "\n```  ",
      "Here is the plan:\n" + bare + "\nHope this helps.",
      json(bare).dump(),
      json(json(bare).dump()).dump(),
  };
  auto expected = parse_melvik_prompt_result(bare);
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(expected->suno_prompt_en, kLongPrompt);
  EXPECT_EQ(expected->bpm, (MelvikBpm{88, 96, 92}));
  EXPECT_EQ(expected->confidence, 0.8);
  for (const auto& answer : wrapped) {
    auto r = parse_melvik_prompt_result(answer);
    ASSERT_TRUE(r) << answer << " -> " << r.error();
    EXPECT_EQ(*r, *expected) << answer;
  }
}

// Each failure is matched by prefix and suffix. When the JSON reading and the prose recovery both
// fail, their messages are joined with "；".
TEST(MelvikParse, FailureTexts) {
  const std::string fields = "模型结果字段不符合提示词结构：";
  struct Case {
    std::string answer;
    std::string starts;
    std::string ends;
  };
  // Three levels of string encoding are one too many, so the result is "not an object". A number
  // followed by prose is refused the same way, even though the prose mentions instrumental piano.
  // A null sunoPrompt is not replaced by the "prompt" alias.
  const Case cases[] = {
      {"", "模型结果不是可解析的 JSON：响应为空；模型纯文本中没有可用的英文 Suno 提示词", ""},
      {" \n ", "模型结果不是可解析的 JSON：响应为空；模型纯文本中没有可用的英文 Suno 提示词", ""},
      {"no json here", "模型结果不是可解析的 JSON：", "；模型纯文本中没有可用的英文 Suno 提示词"},
      {json("not json").dump(), "模型结果中的 JSON 字符串无法解析：",
       "；模型纯文本中没有可用的英文 Suno 提示词"},
      {json("").dump(), "模型结果中的 JSON 字符串无法解析：响应为空；", ""},
      {json(json(json(full_answer()).dump()).dump()).dump(), fields + "模型结果 JSON 不是对象", ""},
      {"42", fields + "模型结果 JSON 不是对象", ""},
      {"42 instrumental piano music for a watch campaign that is long",
       fields + "模型结果 JSON 不是对象", ""},
      {"[1, 2]", fields + "模型结果 JSON 不是对象", ""},
      {R"({"analysis":"x","genre":"a"})", fields + "模型结果缺少英文 Suno 提示词", ""},
      {R"({"sunoPrompt":null,"prompt":"ok enough long instrumental prompt text"})",
       fields + "模型结果缺少英文 Suno 提示词", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_melvik_prompt_result(c.answer);
    ASSERT_FALSE(r) << c.answer;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << c.answer << " -> " << r.error();
    EXPECT_TRUE(r.error().ends_with(c.ends)) << c.answer << " -> " << r.error();
  }
}

// With no schema keys present, fields are rebuilt from aliases. "style" is split on a comma and on
// "；". The tempo "90-100" gets the midpoint 95. "60 秒" reads as 60 and "85%" as 0.85. The
// instrument list keeps the strings and the number as text, and drops null, object and blank
// entries.
TEST(MelvikParse, LenientRebuildingFromAliases) {
  auto r = parse_melvik_prompt_result(
      R"({"prompt":")" + kLongPrompt +
      R"(","style":"ambient, neo-classical；cinematic","tempo":"90-100 BPM","duration":"60 秒",)"
      R"("score":"85%","analysis":"分析文本足够长的说明","instrument":["piano",3,null,{"a":1}," "],)"
      R"("extra":true})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->genre, (std::vector<std::string>{"ambient", "neo-classical", "cinematic"}));
  EXPECT_EQ(r->bpm, (MelvikBpm{90, 100, 95}));
  EXPECT_EQ(r->duration_seconds, 60u);
  EXPECT_DOUBLE_EQ(*r->confidence, 0.85);
  EXPECT_EQ(r->instruments, (std::vector<std::string>{"piano", "3"}));
  EXPECT_EQ(r->analysis_zh, "分析文本足够长的说明");
  EXPECT_EQ(r->suno_prompt_zh, "分析文本足够长的说明");  // falls back to the analysis
  EXPECT_TRUE(r->mood.empty());

  // A null analysisZh blocks the "analysis" alias, so both Chinese texts stay empty. With no
  // duration, tempo or score, the defaults are 45 s and 66/78/72, with no confidence.
  auto nulled = parse_melvik_prompt_result(
      R"({"analysisZh":null,"analysis":"有文本","sunoPrompt":")" + kLongPrompt + R"("})");
  ASSERT_TRUE(nulled);
  EXPECT_EQ(nulled->analysis_zh, "");
  EXPECT_EQ(nulled->suno_prompt_zh, "");
  EXPECT_EQ(nulled->duration_seconds, 45u);
  EXPECT_EQ(nulled->bpm, (MelvikBpm{66, 78, 72}));
  EXPECT_EQ(nulled->confidence, std::nullopt);
}

TEST(MelvikParse, LenientTempoAndConfidence) {
  struct Case {
    std::string tempo;
    MelvikBpm bpm;
  };
  // In order: a min above the max raises the max; 300 is clamped to 220; a single value v becomes
  // {v, v+6, v}; from/to gives the midpoint; an array falls back to the default; three numbers in
  // a string map to min, max and recommended; 10 is first clamped to 40 and then widened to 46; an
  // 11-digit number and the float 90.0 fall back; an overflowing digit run inside text is skipped,
  // so 88 is used.
  const Case tempos[] = {
      {R"({"min":100,"max":90})", {100, 100, 100}},
      {"300", {220, 220, 220}},
      {"120", {120, 126, 120}},
      {R"({"from":80,"to":100})", {80, 100, 90}},
      {"[100,120]", {66, 78, 72}},
      {R"("70 80 75")", {70, 80, 75}},
      {R"("10")", {40, 46, 40}},
      {"99999999999", {66, 78, 72}},
      {"90.0", {66, 78, 72}},
      {R"("tempo 99999999999 then 88")", {88, 94, 88}},
  };
  for (const auto& c : tempos) {
    auto r = parse_melvik_prompt_result(R"({"prompt":")" + kLongPrompt + R"(","tempo":)" + c.tempo +
                                        "}");
    ASSERT_TRUE(r) << c.tempo << " " << r.error();
    EXPECT_EQ(r->bpm, c.bpm) << c.tempo;
  }
  struct Conf {
    std::string value;
    std::optional<double> confidence;
  };
  // A bare 85 is kept as 85 here and only clamped in the checks. A string with a leading space,
  // "nan", or a boolean gives no confidence. The "85%%" text reads as 0.85.
  const Conf confs[] = {{"85", 85},
                        {R"("0.9")", 0.9},
                        {R"("85%%")", 0.85},
                        {R"(" 0.5")", std::nullopt},
                        {R"("nan")", std::nullopt},
                        {"true", std::nullopt}};
  for (const auto& c : confs) {
    auto r = parse_melvik_prompt_result(R"({"prompt":")" + kLongPrompt + R"(","score":)" + c.value +
                                        "}");
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(r->confidence, c.confidence) << c.value;
  }
}

TEST(MelvikParse, StrictReadingRefusesLooseNumbersAndFallsBackToAliases) {
  // 90.0 is not an integer: the strict reading fails and the lenient one keeps 45.
  std::string answer = full_answer();
  // 20 is the length of "\"durationSeconds\":60". Only that key and its value are replaced.
  answer.replace(answer.find("\"durationSeconds\":60"), 20, "\"durationSeconds\":90.0");
  auto r = parse_melvik_prompt_result(answer);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->duration_seconds, 45u);
  // The strict read fails, yet the English prompt still comes through the alias reading.
  EXPECT_EQ(r->suno_prompt_en, kLongPrompt);
}

TEST(MelvikParse, ProseRecovery) {
  const std::string prompt40 = "Instrumental piano ballad with harp 90 BPM";
  // After the marker, blank lines and the leading "**" are skipped. The following lines are joined
  // with spaces until the "Negative:" line. Default tempo and duration are filled in, and a
  // warning notes the recovery.
  auto r = parse_melvik_prompt_result("Sure!\nSuno prompt:\n\n**" + prompt40 +
                                      "**\nmore words\nNegative: vocals\nAnalysis: none");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->suno_prompt_en, prompt40 + "** more words");
  EXPECT_EQ(r->bpm, (MelvikBpm{66, 78, 72}));
  EXPECT_EQ(r->duration_seconds, 45u);
  EXPECT_EQ(r->warnings,
            std::vector<std::string>{"模型未使用 JSON 包装，已从可执行英文提示词中恢复结果。"});

  // The first marker's remainder lacks "instrumental": later markers, then the word itself.
  auto later = parse_melvik_prompt_result(
      "Suno prompt: a short pop line without the word\nNegative: x\nEnglish prompt：" + prompt40);
  // The full-width colon in "English prompt：" is accepted as a marker. With no marker at all, the
  // text from the first "instrumental", in any case, to the end is taken.
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->suno_prompt_en, prompt40);
  auto word = parse_melvik_prompt_result("Idea: soft INSTRUMENTAL strings for a watch reveal");
  ASSERT_TRUE(word) << word.error();
  EXPECT_EQ(word->suno_prompt_en, "INSTRUMENTAL strings for a watch reveal");

  // The 30-character minimum is checked at the edge: 29 characters is refused, 30 is accepted.
  const std::string p29 = "instrumental aaaaaaaaaaaaaaaa";  // 29 characters
  ASSERT_EQ(p29.size(), 29u);
  EXPECT_FALSE(parse_melvik_prompt_result("prompt: " + p29));
  EXPECT_TRUE(parse_melvik_prompt_result("prompt: " + p29 + "b"));
}

TEST(MelvikParse, FirstValueAndListSplitting) {
  // With duplicate keys the last one wins, and trailing text after a complete value is ignored.
  // "trueish" and "12<" are refused, whereas "true," and "} trailing" pass.
  EXPECT_EQ(*parse_first_json_value("{\"a\":1,\"a\":2} trailing"), json::parse(R"({"a":2})"));
  EXPECT_EQ(*parse_first_json_value("true,"), json(true));
  EXPECT_FALSE(parse_first_json_value("trueish"));
  EXPECT_FALSE(parse_first_json_value("12<"));
  // Items are split on ASCII and full-width commas and semicolons, pipes and newlines, then
  // trimmed. Empty items are dropped.
  EXPECT_EQ(split_list_items(" a, b;c|d\ne，f；g ,, "),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(digit_runs("90-100 BPM"), (std::vector<uint32_t>{90, 100}));
}

// --- checks -------------------------------------------------------------------------

MelvikPromptInput brief() {
  MelvikPromptInput in;
  in.business_line = "腕表";
  in.brand = "Aurel";
  in.watch_collection = "Tide";
  in.duration_seconds = 60;
  in.evidence_cases = {{"c1", "one", "", "", "", ""}, {"c2", "two", "", "", "", ""}};
  return in;
}

// A raw answer that passes every check unchanged. Tests mutate single fields from this baseline.
RawMelvikPromptResult raw_answer() {
  RawMelvikPromptResult raw;
  raw.analysis_zh = "以钢琴和竖琴塑造克制而高级的氛围。";
  raw.suno_prompt_en = kLongPrompt;
  raw.suno_prompt_zh = "纯音乐，钢琴与竖琴，优雅递进，不使用人声。";
  raw.duration_seconds = 60;
  raw.bpm = {88, 96, 92};
  return raw;
}

TEST(MelvikChecks, PromptLengthAndFilledTexts) {
  auto raw = raw_answer();
  // The prompt is trimmed before the length check: 29 characters plus spaces is refused, and 30 is
  // accepted.
  raw.suno_prompt_en = "  " + std::string(29, 'a') + "  ";
  EXPECT_EQ(finalize_melvik_prompt_result(brief(), raw, "m").error(),
            "模型返回的英文 Suno 提示词过短");
  raw.suno_prompt_en = "  " + std::string(30, 'a') + "  ";
  // A one-character analysis and an empty Chinese prompt are each replaced by text built from the
  // brief, and each adds a warning. An answered 45 s is corrected to the requested 60, with a
  // warning. A missing confidence becomes 0.68.
  raw.analysis_zh = "短";
  raw.suno_prompt_zh = "";
  raw.duration_seconds = 45;
  auto r = finalize_melvik_prompt_result(brief(), raw, "m");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->prompt, std::string(30, 'a'));
  EXPECT_EQ(r->analysis_zh,
            "已根据腕表业务线、Aurel Tide、腕表细节和高级纯音乐风格生成可执行的纯音乐 Suno "
            "提示词；中文创作说明由已选业务信息补齐。");
  EXPECT_EQ(r->prompt_zh,
            "面向 Aurel Tide 的 腕表 宣传短片，围绕腕表细节塑造高级纯音乐的纯音乐氛围；不使用人声、"
            "口白或品牌唱词。");
  EXPECT_EQ(r->warnings,
            (std::vector<std::string>{"模型未返回中文创作分析，已按已选业务信息补齐。",
                                      "模型未返回中文提示词说明，已按已选业务信息补齐。",
                                      "模型返回时长已按用户选择校正"}));
  EXPECT_EQ(r->duration_seconds, 60u);
  EXPECT_DOUBLE_EQ(r->confidence, 0.68);
  EXPECT_FALSE(r->degraded);
  // Eight Chinese characters take 24 bytes but meet the eight-character minimum, so the analysis
  // length is counted in characters.
  raw.analysis_zh = "八个字的中文分析";
  EXPECT_EQ(finalize_melvik_prompt_result(brief(), raw, "m")->analysis_zh, "八个字的中文分析");
}

TEST(MelvikChecks, WarningsEvidenceTempoConfidenceLists) {
  auto raw = raw_answer();
  // Five model warnings plus the duration correction make six. With seven model warnings, only the
  // first six are kept, and the correction warning is dropped.
  raw.warnings = {"1", "2", "3", "4", "5"};
  raw.duration_seconds = 30;
  EXPECT_EQ(finalize_melvik_prompt_result(brief(), raw, "m")->warnings,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "模型返回时长已按用户选择校正"}));
  raw.warnings.push_back("6");
  raw.warnings.push_back("7");
  EXPECT_EQ(finalize_melvik_prompt_result(brief(), raw, "m")->warnings,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));

  auto short_brief = brief();
  // A requested 5 s is below the schema minimum of 10. The answer's 10 is kept and produces no
  // warning.
  short_brief.duration_seconds = 5;
  raw = raw_answer();
  raw.duration_seconds = 10;
  auto tens = finalize_melvik_prompt_result(short_brief, raw, "m");
  EXPECT_EQ(tens->duration_seconds, 10u);
  EXPECT_TRUE(tens->warnings.empty());

  // Unknown ids and duplicates are dropped. The kept ids follow the brief's case order, and each
  // id is resolved to its case.
  raw.evidence_case_ids = {"c2", "x", "c1", "c2"};
  auto r = finalize_melvik_prompt_result(brief(), raw, "m");
  EXPECT_EQ(r->evidence_case_ids, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_EQ(r->evidence_cases.size(), 2u);
  EXPECT_EQ(r->evidence_cases[0].id, "c1");

  struct Tempo {
    MelvikBpm in, out;
  };
  // The values are clamped into 40..220, a max below the min is raised to the min, and the
  // recommended value is clamped into [min, max]. For example, {100,140,150} becomes
  // {100,140,140}.
  for (const auto& t :
       {Tempo{{30, 250, 500}, {40, 220, 220}}, Tempo{{120, 100, 90}, {120, 120, 120}},
        Tempo{{100, 140, 150}, {100, 140, 140}}}) {
    raw.bpm = t.in;
    EXPECT_EQ(finalize_melvik_prompt_result(brief(), raw, "m")->bpm, t.out);
  }
  // Confidence is clamped into 0..1.
  for (auto [in, out] : {std::pair{1.7, 1.0}, std::pair{-0.2, 0.0}}) {
    raw.confidence = in;
    EXPECT_DOUBLE_EQ(finalize_melvik_prompt_result(brief(), raw, "m")->confidence, out);
  }
  // The first four non-blank entries are kept, without trimming.
  EXPECT_EQ(keep_first_non_blank({"", " a ", "  ", "b", "c", "d", "e"}, 4),
            (std::vector<std::string>{" a ", "b", "c", "d"}));
}

}  // namespace
}  // namespace vv::creative
