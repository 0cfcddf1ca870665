// The command table: one declaration row per front-end command.
//
// A row names the command, its mode (`kSync` or `kAsync`), its owning subsystem, its body and
// its typed parameters in the body's order:
//
//   registry.add(kAsync, "rename_session", Owner::kChat, rename_session,
//                state<AppState>("state"), arg<std::string>("sessionId"),
//                arg<std::string>("title"));
//
// Parameters are filled from the call in declaration order: `arg<T>(key)` decodes the value
// under the camelCase key (std::optional<T> accepts a missing key or null; `.one_of(list)`
// names the texts a text argument takes, for the reference), `state<T>(name)`
// takes the managed state of type T, `calling_window()` gives the caller's window label and
// `app_handle()` the application. The first parameter that cannot be filled answers the call
// with the reader's error and the body never runs; so does a key the row does not declare
// while an optional one it declares is left out (a misspelt key), naming it. A synchronous body
// returns std::expected<R, E>; an asynchronous one returns async::Task of that. R is void (answers
// null), nlohmann::json, or any type the record layer writes; E is the subsystem's own error
// (a text, or a type with text() or to_string()), answered as its display text.
//
// `pending(mode, name, owner)` declares a command whose body is not built yet: it answers
// "NOT_IMPLEMENTED: " + name. Rows are added once at start-up, before the first call, and
// never change afterwards; lookups are then thread-safe.
//
// A row also describes itself for the command reference (reference.hpp): its argument keys
// with their JSON types and the type of its reply, named on demand from the row's types.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "async/task.hpp"
#include "commands/arg_reader.hpp"
#include "commands/command.hpp"
#include "commands/type_name.hpp"
#include "host/app_handle.hpp"
#include "util/json/shape.hpp"

namespace vv::commands {

struct SyncMode {
  static constexpr Mode kMode = Mode::kSync;
};
struct AsyncMode {
  static constexpr Mode kMode = Mode::kAsync;
};
inline constexpr SyncMode kSync{};
inline constexpr AsyncMode kAsync{};

template <class T>
struct ArgParam {
  std::string_view key;
  // The texts the body takes, shown in the command reference; empty: any value of T.
  std::span<const std::string_view> values{};

  // The same parameter, its fixed set of texts named (the body's own list).
  ArgParam one_of(std::span<const std::string_view> texts) const { return {key, texts}; }
};
template <class T>
struct StateParam {
  std::string_view name;
};
struct WindowParam {};
struct AppParam {};

template <class T>
ArgParam<T> arg(std::string_view key) {
  return {key};
}
template <class T>
StateParam<T> state(std::string_view name) {
  return {name};
}
inline WindowParam calling_window() {
  return {};
}
inline AppParam app_handle() {
  return {};
}

// One call argument as the command reference shows it.
struct ArgInfo {
  std::string_view key;
  bool required;          // false: the key may be left out (or be null)
  std::string (*type)();  // the JSON type of its value (of the value inside an optional)
  // Adds the records and enumerations its type names (json::reached_types).
  void (*reaches)(std::vector<std::type_index>&);
  // The reader's error for a present value, none when the call would read it.
  std::optional<std::string> (*check)(const nlohmann::json&);
  // A text argument's fixed set of values; empty when it takes any.
  std::span<const std::string_view> values{};
};

namespace detail {

template <class P>
struct Filled;
template <class T>
struct Filled<ArgParam<T>> {
  using type = T;
};
template <class T>
struct Filled<StateParam<T>> {
  using type = std::shared_ptr<T>;
};
template <>
struct Filled<WindowParam> {
  using type = std::string;
};
template <>
struct Filled<AppParam> {
  using type = std::reference_wrapper<host::AppHandle>;
};

template <class T>
[[nodiscard]] std::expected<T, std::string> fill(const ArgParam<T>& p, const CallContext& ctx) {
  const nlohmann::json* value = nullptr;
  if (ctx.args.is_object()) {
    auto it = ctx.args.find(p.key);
    if (it != ctx.args.end()) value = &*it;
  }
  auto invalid = [&](const std::string& why) {
    return std::unexpected("invalid args `" + std::string(p.key) + "` for command `" + ctx.name +
                           "`: " + why);
  };
  if (value == nullptr) {
    if constexpr (IsOptional<T>::value) {
      return T{};
    } else {
      return invalid("command " + ctx.name + " missing required key " + std::string(p.key));
    }
  }
  auto read = read_value<T>(*value);
  if (!read) return invalid(read.error());
  return std::move(*read);
}

template <class T>
[[nodiscard]] std::expected<std::shared_ptr<T>, std::string> fill(const StateParam<T>& p,
                                                                  const CallContext& ctx) {
  auto value = ctx.app ? ctx.app->states().template get<T>() : nullptr;
  if (!value) {
    return std::unexpected("state not managed for field `" + std::string(p.name) +
                           "` on command `" + ctx.name + "`");
  }
  return value;
}

[[nodiscard]] inline std::expected<std::string, std::string> fill(WindowParam,
                                                                  const CallContext& ctx) {
  return ctx.window;
}

[[nodiscard]] inline std::expected<std::reference_wrapper<host::AppHandle>, std::string> fill(
    AppParam, const CallContext& ctx) {
  if (ctx.app == nullptr)
    return std::unexpected("no application handle for command `" + ctx.name + "`");
  return std::ref(*ctx.app);
}

template <class P>
void add_key(const P&, std::vector<std::string_view>&) {}
template <class T>
void add_key(const ArgParam<T>& p, std::vector<std::string_view>& out) {
  out.push_back(p.key);
}

// A key the command does not take, while one it takes is left out, is most likely that one
// misspelt ({"titel": ...}): refused rather than run as if the argument were not given.
// Checked once every required key was read, so only optional ones can be left out here.
// Beside every key it takes, further keys stay ignored, as front ends may send them.
template <class... P>
[[nodiscard]] std::optional<std::string> stray_key(const CallContext& ctx,
                                                   const std::tuple<P...>& params) {
  if (!ctx.args.is_object() || ctx.args.empty()) return std::nullopt;
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... p) { (add_key(p, keys), ...); }, params);
  const bool one_left_out =
      std::ranges::any_of(keys, [&](std::string_view k) { return !ctx.args.contains(k); });
  if (!one_left_out) return std::nullopt;
  for (const auto& [key, value] : ctx.args.items()) {
    if (std::ranges::find(keys, std::string_view(key)) != keys.end()) continue;
    std::string takes;
    for (auto k : keys) takes += (takes.empty() ? "" : ", ") + std::string(k);
    return "invalid args `" + key + "` for command `" + ctx.name +
           "`: unknown key; the command takes " + takes;
  }
  return std::nullopt;
}

// Fills every parameter left to right; the first failure wins and later ones are not read.
template <class... P>
[[nodiscard]] std::expected<std::tuple<typename Filled<P>::type...>, std::string> fill_all(
    const CallContext& ctx, const std::tuple<P...>& params) {
  std::optional<std::string> error;
  auto one = [&]<class Param>(const Param& p) -> std::optional<typename Filled<Param>::type> {
    if (error) return std::nullopt;
    auto r = fill(p, ctx);
    if (!r) {
      error = std::move(r.error());
      return std::nullopt;
    }
    return std::move(*r);
  };
  // Braced initialisation evaluates left to right.
  auto slots = std::apply(
      [&](const auto&... p) {
        return std::tuple<std::optional<typename Filled<P>::type>...>{one(p)...};
      },
      params);
  if (error) return std::unexpected(std::move(*error));
  // After the reading, so that a required key left out keeps its own error.
  if (auto stray = stray_key(ctx, params)) return std::unexpected(std::move(*stray));
  return std::apply(
      [](auto&... s) { return std::tuple<typename Filled<P>::type...>{std::move(*s)...}; }, slots);
}

// A body's error becomes its display text here, at the command boundary, whatever the
// subsystem's error type: a text as it is, else the error's text() or to_string().
template <class E>
std::string error_text(E&& e) {
  if constexpr (std::is_convertible_v<E, std::string>) {
    return std::string(std::forward<E>(e));
  } else if constexpr (requires { e.text(); }) {
    return std::string(e.text());
  } else {
    return e.to_string();
  }
}

// The reply type R of a body that returns std::expected<R, E> or a task of it.
template <class T>
struct ReplyOf;
template <class R, class E>
struct ReplyOf<std::expected<R, E>> {
  using type = R;
};
template <class R, class E>
struct ReplyOf<async::Task<std::expected<R, E>>> {
  using type = R;
};

template <class Body, class... P>
using ReplyType = typename ReplyOf<std::invoke_result_t<Body&, typename Filled<P>::type...>>::type;

template <class T>
std::optional<std::string> check_value(const nlohmann::json& value) {
  auto read = read_value<T>(value);
  if (!read) return read.error();
  return std::nullopt;
}

// A call argument's key and type; the other parameters are not part of a call's arguments.
template <class P>
void describe(const P&, std::vector<ArgInfo>&) {}
template <class T>
void describe(const ArgParam<T>& p, std::vector<ArgInfo>& out) {
  if constexpr (IsOptional<T>::value) {
    out.push_back({p.key, false, &json_type_name<typename T::value_type>, &json::reached_types<T>,
                   &check_value<T>, p.values});
  } else {
    out.push_back(
        {p.key, true, &json_type_name<T>, &json::reached_types<T>, &check_value<T>, p.values});
  }
}

template <class... P>
std::vector<ArgInfo> describe_all(const P&... params) {
  std::vector<ArgInfo> out;
  (describe(params, out), ...);
  return out;
}

template <class R, class E>
[[nodiscard]] CommandResult to_result(std::expected<R, E>&& r) {
  if (!r) return std::unexpected(error_text(std::move(r.error())));
  if constexpr (std::is_void_v<R>) {
    return JsonText{"null"};
  } else {
    return JsonText{write_text(*r)};
  }
}

template <class Body, class... P>
[[nodiscard]] CommandResult run_sync(const Body& body, const std::tuple<P...>& params,
                                     const CallContext& ctx) {
  auto filled = fill_all(ctx, params);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return to_result(std::apply(body, std::move(*filled)));
}

// A coroutine of its own (not a capturing lambda), so body and parameters live in its frame.
template <class Body, class... P>
[[nodiscard]] async::Task<CommandResult> run_async(Body body, std::tuple<P...> params,
                                                   std::shared_ptr<CallContext> ctx) {
  auto filled = fill_all(*ctx, params);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  auto result = co_await std::apply(body, std::move(*filled));
  co_return to_result(std::move(result));
}

}  // namespace detail

class CommandRegistry {
 public:
  using SyncFn = std::function<CommandResult(const CallContext&)>;
  using AsyncFn = std::function<async::Task<CommandResult>(std::shared_ptr<CallContext>)>;

  struct Entry {
    std::string_view name;
    Mode mode;
    Owner owner;
    bool built;  // false while the body answers NOT_IMPLEMENTED
    SyncFn sync;
    AsyncFn async;
    std::vector<ArgInfo> args;  // in declaration order; empty while not built
    std::string (*reply)();     // the reply's JSON type; null while not built
    // Adds the records and enumerations the reply names; null while not built.
    void (*reply_reaches)(std::vector<std::type_index>&);
  };

  CommandRegistry() = default;
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  template <class Body, class... P>
  void add(SyncMode, std::string_view name, Owner owner, Body body, P... params) {
    insert(Entry{
        name, Mode::kSync, owner, true,
        [body = std::move(body), ps = std::tuple<P...>(params...)](const CallContext& ctx) {
          return detail::run_sync(body, ps, ctx);
        },
        nullptr, detail::describe_all(params...), &json_type_name<detail::ReplyType<Body, P...>>,
        &json::reached_types<detail::ReplyType<Body, P...>>});
  }

  template <class Body, class... P>
  void add(AsyncMode, std::string_view name, Owner owner, Body body, P... params) {
    insert(Entry{name, Mode::kAsync, owner, true, nullptr,
                 [body = std::move(body),
                  ps = std::tuple<P...>(params...)](std::shared_ptr<CallContext> ctx) {
                   return detail::run_async(body, ps, std::move(ctx));
                 },
                 detail::describe_all(params...), &json_type_name<detail::ReplyType<Body, P...>>,
                 &json::reached_types<detail::ReplyType<Body, P...>>});
  }

  void pending(SyncMode, std::string_view name, Owner owner);
  void pending(AsyncMode, std::string_view name, Owner owner);

  // The row of exactly this name (byte for byte), or null.
  const Entry* find(std::string_view name) const;
  std::span<const Entry> entries() const { return entries_; }

 private:
  // Throws std::logic_error for a name declared twice (a build mistake).
  void insert(Entry entry);

  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace vv::commands
