// The subsystems that own front-end commands, one line each. The owner enumeration, its
// display names and the registration table are all made from this list, so adding a
// subsystem touches its folder, its rows file (register/<rows>.cpp, holding
// register_<rows>_commands) and one line here.
//
//   X(enumerator, subsystem number, display name, rows)
#pragma once

#define VV_COMMAND_OWNERS(X)                                       \
  X(kSettings, 2, "settings", settings)                            \
  X(kShell, 3, "shell", shell)                                     \
  X(kJournal, 6, "file journal", journal)                          \
  X(kChat, 7, "chat", chat)                                        \
  X(kSchedulerMemory, 8, "scheduler and memory", scheduler_memory) \
  X(kToolsMcp, 9, "tools and MCP", tools_mcp)                      \
  X(kSkills, 10, "skills", skills)                                 \
  X(kGateway, 11, "IM gateways", gateway)                          \
  X(kPool, 12, "agent pool", pool)                                 \
  X(kIde, 13, "IDE", ide)                                          \
  X(kPlatform, 14, "platform", desktop)                            \
  X(kAccount, 15, "account", account)                              \
  X(kMobile, 16, "mobile bridge", mobile)                          \
  X(kCreative, 17, "creative", creative)
