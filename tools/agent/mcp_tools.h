#pragma once
// The Mac's methods as Model Context Protocol tools: their names, descriptions and input
// schemas for tools/list, and what tools/call does with each.

#include <optional>
#include <string_view>
#include <vector>

#include "core/json_value.h"
#include "tools/agent/mac_caller.h"

namespace quillory::McpTools {

// {"name","description","inputSchema"} for every tool, in a fixed order.
JSONValue::Array list();

bool exists(std::string_view name);

// The CallToolResult of one call: {"content":[...], "isError":bool}. A failure of the request
// is a result with isError true, for the model to read. name must exist.
JSONValue call(MacCaller& mac, std::string_view name, const JSONValue& arguments);

// A result holding one text, for errors and plain answers.
JSONValue textResult(std::string text, bool isError);

}  // namespace quillory::McpTools
