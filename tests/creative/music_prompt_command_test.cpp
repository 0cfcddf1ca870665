// The music-prompt assistant end to end: the fake portal's reference cases, a fake Responses
// provider under the real host names, one repair attempt and the template.
#include "creative/music_prompt_command.hpp"

#include <gtest/gtest.h>

#include "creative/melvik_prompt_request.hpp"
#include "creative_fixture.hpp"

namespace vv::creative {
namespace {

using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;

// The provider returns this as sunoPromptEn and the command passes it through on success. Its
// length matters, since a short English prompt fails validation.
const std::string kPrompt = "Instrumental only, neo-classical piano and harp, 92 BPM, no vocals";

// Wraps text in the Responses reply shape: output, then a message, then output_text content. The
// command reads its answer from that path.
json responses_reply(const std::string& text) {
  return {{"output",
           json::array({{{"type", "message"},
                         {"content", json::array({{{"type", "output_text"}, {"text", text}}})}}})}};
}

// A plan that passes validation. "zz" is not among the portal's cases, so it shows that unknown
// evidence ids are dropped. The duration is a parameter so that a value differing from the brief
// can be sent.
std::string good_answer(uint32_t duration = 60) {
  return json{{"analysisZh", "以钢琴和竖琴塑造克制而高级的氛围。"},
              {"genre", {"neo-classical"}},
              {"mood", {"elegant"}},
              {"instruments", {"piano", "harp"}},
              {"bpm", {{"min", 88}, {"max", 96}, {"recommended", 92}}},
              {"durationSeconds", duration},
              {"sunoPromptEn", kPrompt},
              {"sunoPromptZh", "纯音乐，钢琴与竖琴，优雅递进，不使用人声。"},
              {"negativeTags", {"vocals"}},
              {"evidenceCaseIds", {"c2", "zz"}},
              {"confidence", 0.8},
              {"warnings", json::array()}}
      .dump();
}

// The fixture pads the model and the OpenAI key with spaces to show they are trimmed. The portal
// serves two evidence cases, c1 and c2.
class MusicPrompt : public testing::CreativeFixture {
 protected:
  MusicPrompt() {
    edit_settings([](store::Settings& s) {
      s.provider = "openai";
      s.model = " gpt-x ";
      s.openai_api_key = " sk-open ";
      s.anthropic_api_key = "sk-anth";
      s.deepseek_api_key = "sk-deep";
    });
    set_cases(json::array({{{"id", "c1"}, {"title", "one"}}, {{"id", "c2"}, {"title", "two"}}}));
  }
  void set_cases(json cases) {
    // Each call replaces the route. Cases are captured by value, so a later call swaps the list
    // seen by the next compose.
    portal.server().route(
        "POST", "/api/creative/music/assist-context", [cases](const FakeRequest&) {
          return FakeResponse::json(200, json{{"evidenceCases", cases}, {"other", 1}}.dump());
        });
  }
  // The provider answers these texts in turn (the last one repeats).
  void answers(std::vector<std::string> texts) {
    // The counter is shared through a pointer, so the route copies on both paths advance one
    // sequence. std::min pins the index to the last text once the list runs out.
    auto next = std::make_shared<std::size_t>(0);
    // Both paths are served because OpenAI requests go to /v1/responses and DeepSeek requests go
    // to /responses.
    for (const char* path : {"/v1/responses", "/responses"}) {
      api.route("POST", path, [texts, next](const FakeRequest&) {
        const std::string& t = texts[std::min(*next, texts.size() - 1)];
        ++*next;
        return FakeResponse::json(200, responses_reply(t).dump());
      });
    }
  }
  // The brief carries edge values. The padded business line is trimmed, and the 100-char brand
  // reaches the portal cut to 80. The blank theme becomes null.
  MarketingCreativeMusicPromptRequest brief() {
    MarketingCreativeMusicPromptRequest r;
    r.business_line = " 腕表 ";
    r.brand = std::string(100, 'B');
    r.watch_collection = "Tide";
    r.model = "M1";
    r.theme = "   ";
    r.duration = 60;
    // Detail keys are trimmed, so " a " and "a" collide and the later value "second" wins. The
    // blank value for "b" is dropped.
    r.details = {{" a ", "first"}, {"a", "second"}, {"b", "   "}, {"c", "v"}};
    return r;
  }
  CreativeResult<json> compose(MarketingCreativeMusicPromptRequest r) {
    return run(compose_music_prompt(account, state, http, std::move(r)));
  }
  std::vector<FakeRequest> llm_requests() { return api.requests(); }
  json brief_sent(const FakeRequest& r) {
    // The second input message's text is itself JSON, so it is parsed twice.
    return json::parse(json::parse(r.body)["input"][1]["content"][0]["text"].get<std::string>());
  }
};

TEST_F(MusicPrompt, AnswersTheCheckedPlan) {
  answers({good_answer()});
  auto r = compose(brief());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["prompt"], kPrompt);
  EXPECT_EQ((*r)["degraded"], false);
  EXPECT_EQ((*r)["model"], "gpt-x");
  // Only c2 survives, because "zz" is not an allowed id. The returned case gets empty strings for
  // the fields the portal did not send.
  EXPECT_EQ((*r)["evidenceCaseIds"], json({"c2"}));
  EXPECT_EQ((*r)["evidenceCases"], json::parse(R"([{"bpmRange":"","genre":"","id":"c2",
                                                   "instruments":"","mood":"","title":"two"}])"));
  EXPECT_EQ(r->size(), 15u);

  const auto portal_body =
      json::parse(portal.requests_to("/api/creative/music/assist-context").back().body);
  // The portal gets the trimmed, cut brief with camel-case keys. Styles that were never set and
  // the blank theme go as null.
  EXPECT_EQ(portal_body, json::parse(R"({"brand":")" + std::string(80, 'B') +
                                     R"(","businessLine":"腕表","collection":"Tide",
                                        "desiredStyle":null,"details":{"a":"second","c":"v"},
                                        "model":"M1","theme":null,"watchStyle":null})"));
  const auto sent = llm_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Host"), "api.openai.com");
  EXPECT_EQ(sent[0].path, "/v1/responses");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-open");
  const json b = brief_sent(sent[0]);
  // Each kept detail becomes one "key: value" line.
  EXPECT_EQ(b["campaignContext"], json({"a: second", "c: v"}));
  // Every case id from the portal is offered as allowed, whatever the model later cites.
  EXPECT_EQ(b["allowedEvidenceCaseIds"], json({"c1", "c2"}));
  EXPECT_EQ(b["requestedBpm"], nullptr);
  EXPECT_EQ(b.dump().find("M1"), std::string::npos);  // model and theme stay with the portal
}

TEST_F(MusicPrompt, TheKeyFollowsTheProviderThatChoseTheEndpoint) {
  answers({good_answer()});
  // The provider name is matched after trimming and without regard to case. Each provider picks
  // its own host, path and key.
  edit_settings([](store::Settings& s) { s.provider = " OpenAI"; });
  ASSERT_TRUE(compose(brief()));
  EXPECT_EQ(llm_requests().back().header("Host"), "api.openai.com");
  EXPECT_EQ(llm_requests().back().header("Authorization"), "Bearer sk-open");
  edit_settings([](store::Settings& s) { s.provider = "DeepSeek"; });
  ASSERT_TRUE(compose(brief()));
  EXPECT_EQ(llm_requests().back().header("Host"), "api.deepseek.com");
  EXPECT_EQ(llm_requests().back().path, "/responses");
  EXPECT_EQ(llm_requests().back().header("Authorization"), "Bearer sk-deep");
  edit_settings([](store::Settings& s) {
    s.provider = "velmora";
    s.velmora_api_key = "sk-vel";
  });
  ASSERT_TRUE(compose(brief()));
  EXPECT_EQ(llm_requests().back().header("Host"), "api.velmora.ai");
  EXPECT_EQ(llm_requests().back().header("Authorization"), "Bearer sk-vel");
}

TEST_F(MusicPrompt, OneRepairThenTheTemplate) {
  // The first answer fails validation, and the repair request appends the reason to the system
  // prompt. The second answer is accepted with its duration of 45 corrected to the brief's 60, and
  // a warning records that.
  answers({R"({"sunoPromptEn":"too short"})", good_answer(45)});
  auto repaired = compose(brief());
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ((*repaired)["degraded"], false);
  EXPECT_EQ((*repaired)["warnings"], json({"模型返回时长已按用户选择校正"}));
  auto sent = llm_requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::string system =
      json::parse(sent[1].body)["input"][0]["content"][0]["text"].get<std::string>();
  EXPECT_TRUE(system.ends_with(
      "\n上一次输出未能通过结构校验。仅修复 JSON 结构和无效字段：模型返回的英文 Suno 提示词过短"));

  // Unparsable text and then an empty reply make both attempts fail, so four requests have been
  // made in all. The command falls back to the template with confidence 0.45 and one warning
  // joining both reasons.
  answers({"no json at all", "   "});
  auto r = compose(brief());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(llm_requests().size(), 4u);
  EXPECT_EQ((*r)["degraded"], true);
  EXPECT_EQ((*r)["confidence"], 0.45);
  ASSERT_EQ((*r)["warnings"].size(), 1u);
  const std::string warning = (*r)["warnings"][0];
  EXPECT_TRUE(warning.starts_with(
      "模型结构化输出异常，已使用可编辑模板降级：首次 模型结果不是可解析的 JSON："));
  EXPECT_TRUE(warning.ends_with(
      "；修复请求 模型结果不是可解析的 JSON：响应为空；模型纯文本中没有可用的英文 Suno 提示词"));
  // The template prompt uses the cut brand and the collection, with the default tempo 76. The
  // model and theme are left out.
  EXPECT_EQ((*r)["prompt"],
            "Instrumental only, neo-classical luxury instrumental, premium luxury "
            "watch campaign for " +
                std::string(80, 'B') +
                " Tide, refined watch details, 76 BPM, grand piano, harp, subtle "
                "strings, elegant restrained emotional arc, clean advertising mix, no "
                "vocals, no spoken words");
  // With no requested tempo, the range is 76 ± 6.
  EXPECT_EQ((*r)["bpm"], json::parse(R"({"max":82,"min":70,"recommended":76})"));
  EXPECT_EQ((*r)["genre"], json({"neo-classical luxury instrumental"}));
  // The template cites all allowed ids, which here are both cases.
  EXPECT_EQ((*r)["evidenceCaseIds"], json({"c1", "c2"}));
  EXPECT_EQ((*r)["durationSeconds"], 60);
}

TEST(MusicPromptTemplate, TempoRangesAndCases) {
  MelvikPromptInput input;
  input.brand = "B";
  input.watch_collection = "W";
  input.duration_seconds = 10;
  for (int i = 0; i < 5; ++i)
    input.evidence_cases.push_back({"c" + std::to_string(i), "t", "", "", "", ""});
  struct Case {
    std::optional<uint32_t> tempo;
    MelvikBpm bpm;
  };
  // Traced: a requested tempo gives ±6 clamped to 40..220, so 100 gives 94..106, 218 gives
  // 212..220 and 42 gives 40..48. No request gives 70..82. Only the first three of the five cases
  // are cited, and the duration is the input's.
  for (const auto& c : {Case{100, {94, 106, 100}}, Case{std::nullopt, {70, 82, 76}},
                        Case{218, {212, 220, 218}}, Case{42, {40, 48, 42}}}) {
    input.requested_bpm = c.tempo;
    const auto p = degraded_music_prompt(input, "m", "a", "b");
    EXPECT_EQ(p.bpm, c.bpm);
    EXPECT_EQ(p.evidence_case_ids, (std::vector<std::string>{"c0", "c1", "c2"}));
    EXPECT_EQ(p.duration_seconds, 10u);
  }
  // desired_style is trimmed and replaces the default genre after "Instrumental only". watch_style
  // follows the brand and collection.
  input.desired_style = "  warm jazz ";
  input.watch_style = "steel";
  // The newline and spaces in the first reason collapse to one space in the warning, "a b".
  const auto styled = degraded_music_prompt(input, "m", "a\n b", "c");
  EXPECT_TRUE(
      styled.prompt.starts_with("Instrumental only, warm jazz, premium luxury watch "
                                "campaign for B W, steel, 42 BPM"));
  EXPECT_EQ(styled.warnings, std::vector<std::string>{
                                 "模型结构化输出异常，已使用可编辑模板降级：首次 a b；修复请求 c"});
}

TEST_F(MusicPrompt, RefusalsBeforeAndAtTheProvider) {
  answers({good_answer()});
  auto blank = brief();
  // A blank business line is refused before the portal is called.
  blank.business_line = " \t ";
  EXPECT_EQ(compose(blank).error().text(), "业务线、品牌和腕表系列不能为空");
  EXPECT_TRUE(portal.requests_to("/api/creative/music/assist-context").empty());

  const std::string settings_text =
      "请先在设置中配置当前提供商的默认模型与 API 密钥，再使用 Melvik 提示词助手";
  struct Case {
    std::function<void(store::Settings&)> edit;
    std::string message;
  };
  // Anthropic is refused by name, while a blank model or key gets the settings message. None of
  // these reach the provider.
  const Case cases[] = {
      {[](store::Settings& s) {
         s.provider = "anthropic";
         s.model = "";
       },
       "Melvik 提示词助手需要 OpenAI、DeepSeek 或 Velmora Responses "
       "API，当前提供商“anthropic”不受支持"},
      {[](store::Settings& s) {
         s.provider = "openai";
         s.model = " ";
       },
       settings_text},
      {[](store::Settings& s) {
         s.model = "m";
         s.openai_api_key = "  ";
       },
       settings_text},
  };
  for (const auto& c : cases) {
    // The edits build on each other: the third case keeps provider openai from the second.
    edit_settings(c.edit);
    EXPECT_EQ(compose(brief()).error().text(), c.message);
  }
  EXPECT_TRUE(llm_requests().empty());

  edit_settings([](store::Settings& s) { s.openai_api_key = "k"; });
  // A refused call's body is cut to 600 chars in the error, and no repair attempt follows.
  api.route("POST", "/v1/responses",
            [](const FakeRequest&) { return FakeResponse::text(401, std::string(2000, 'e')); });
  EXPECT_EQ(compose(brief()).error().text(),
            "Melvik 提示词助手返回 HTTP 401 Unauthorized: " + std::string(600, 'e'));
  EXPECT_EQ(llm_requests().size(), 1u);  // no repair after a refused request
  // An empty body is reported as invalid JSON, and an empty output list as no text.
  api.route("POST", "/v1/responses",
            [](const FakeRequest&) { return FakeResponse::json(200, ""); });
  EXPECT_TRUE(compose(brief()).error().text().starts_with("Melvik 提示词助手返回了无效 JSON："));
  api.route("POST", "/v1/responses",
            [](const FakeRequest&) { return FakeResponse::json(200, R"({"output":[]})"); });
  EXPECT_EQ(compose(brief()).error().text(), "Melvik 提示词助手没有返回文本内容");

  // A case lacking its title empties the evidence list; the run goes on.
  answers({good_answer()});
  // Case c2 has no title.
  set_cases(json::array({{{"id", "c1"}, {"title", "one"}}, {{"id", "c2"}}}));
  auto r = compose(brief());
  ASSERT_TRUE(r);
  // The brief's evidence list and the result's cited ids both come out empty.
  EXPECT_EQ(brief_sent(llm_requests().back())["evidenceCases"], json::array());
  EXPECT_EQ((*r)["evidenceCaseIds"], json::array());
}

}  // namespace
}  // namespace vv::creative
