// The JSON the AI feed commands answer with. A record travels as the 17
// members of its known fields in file order, plus "action", "params" and
// "params_digest" only when the agent wrote them; keys other writers put into
// the feed file stay in the file and never reach the front end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/agents/ai.hpp"
#include "desktop/payload/board_snapshot.hpp"
#include "platform/json.hpp"

namespace vorn::desktop {

void write_ai_record(json::Writer& writer, const ai::AiRecord& record);
std::string encode_ai_record(const ai::AiRecord& record);

// {"records":[…],"connected":…}
std::string encode_ai_list(const std::vector<ai::AiRecord>& records, bool connected);

// {"task_id":…,"record":{…},"snapshot":{"status":…}}
std::string encode_ai_to_task(std::string_view task_id, const ai::AiRecord& record, const SnapshotState& snapshot);

}  // namespace vorn::desktop
