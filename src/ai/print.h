// Output of the AI and Corvane results: two-space indented JSON, members
// sorted by name, one final line feed.
#pragma once

#include "common/error.h"
#include "common/io.h"
#include "json/document.h"
#include "json/json.h"

namespace qel::ai {

// Drops the top-level members token, apiKey, credential and credentials of an
// object, then prints with members sorted (one per key, the last) and every
// number in the exact text it arrived with.
Status aiPrint(io::Writer& out, const json::Document& document);

// Prints a value whose numbers pass through doubles, as a map decoder holds
// it. Error: "Invalid Corvane result" for a number no double can hold.
Status corvanePrint(io::Writer& out, const json::Value& value);

// Objects as a map decoder holds them: one member per key (the last one
// wins), sorted by key bytes, at every depth. Numbers keep their text.
void canonicalise(json::Value& value);

}  // namespace qel::ai
