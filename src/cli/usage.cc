#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/run.h"

namespace qel::cli {

namespace {

// A command row: its text, the column (1-based) where its note begins, and
// the note. Rows without a note have column 0.
struct Row {
  std::string_view command;
  size_t noteColumn;
  std::string_view note;
  size_t indent = 2;
};

std::string buildUsage() {
  const std::vector<Row> rows = {
      {"qel version", 0, {}},
      {"qel agent install --ticket-stdin [--name HOST_NAME]", 0, {}},
      {"qel agent status", 0, {}},
      {"qel agent service", 0, {}},
      {"qel agent update", 40, "Linux: check and install the official release"},
      {"qel ai config --key-stdin [--url HTTPS_ORIGIN]", 0, {}},
      {"qel ai models [--query TEXT] [--provider ID] [--modality TYPE]", 0, {}},
      {"qel ai schema MODEL", 0, {}},
      {"qel ai quote MODEL --input input.json --mode managed|byok [--connection ID]", 0, {}},
      {"qel ai run MODEL --input input.json --quote ID --request-id KEY --mode managed|byok", 0, {}},
      {"qel ai request ID", 0, {}},
      {"qel corvane submit --input check.json --request-id KEY", 0, {}},
      {"qel corvane request CHECK_ID", 0, {}},
      {"qel corvane recent", 0, {}},
      {"qel corvane cancel CHECK_ID", 0, {}},
      {"qel corvane recover CHECK_ID", 0, {}},
      {"qel ai upload FILE", 0, {}},
      {"qel ai key-env --env .env --var QEL_AI_API_KEY", 0, {}},
      {"qel mail status", 40, "safe connection metadata + setup links"},
      {"qel mail bindings", 0, {}},
      {"qel mail identities BOX --binding ID", 0, {}},
      {"qel mail draft BOX --binding ID --connector ID --request-id KEY --json-stdin", 0, {}},
      {"qel mail read BOX MESSAGE --binding ID [--output FILE] [--overwrite]", 0, {}},
      {"qel mail raw BOX MESSAGE --binding ID --output FILE [--overwrite]", 0, {}},
      {"qel mail attachment BOX MESSAGE ATTACHMENT --binding ID --output FILE [--overwrite]", 0, {}},
      {"qel mail install-skill [--if-openclaw]", 0, {}},
      {"qel mail listen [--config protected-file] [--once]", 0, {}},
      {"qel mail reply BOX PARENT --binding ID --text-stdin [--subject TEXT]", 0, {}},
      {"qel mail send BOX DRAFT --binding ID --connector ID --version N --request-id KEY", 0, {}},
      {"qel secrets list", 0, {}},
      {"qel secrets create NAME", 43, "value on stdin"},
      {"qel secrets rename ID NAME", 0, {}},
      {"qel secrets set ID", 43, "value on stdin"},
      {"qel secrets delete ID", 0, {}},
      {"qel secrets request NAME [--purpose TEXT] [--request-id ID] [--wait]", 0, {}},
      {"First external request: --contact OWNER_CONTACT_LINK --name CLIENT_NAME", 0, {}, 4},
      {"qel secrets status REQUEST_ID", 0, {}},
      {"qel secrets save ID --env .env --var API_KEY", 0, {}},
  };
  std::string text = "Qel standalone server CLI (Windows / Linux; no Node.js required)\n\n";
  for (const Row& row : rows) {
    std::string line(row.indent, ' ');
    line.append(row.command);
    if (row.noteColumn != 0) {
      line.resize(row.noteColumn - 1, ' ');
      line.append(row.note);
    }
    text += line + "\n";
  }
  text +=
      "\n"
      "Waiting delivery: add --wait --env .env --var API_KEY to secrets request.\n"
      "Configuration: QEL_CONFIG_FILE (default ~/.config/qel/machine.json).\n"
      "Identity is automatically installed inside your managed Qel server.\n"
      "Values are never printed. No custom application launcher is required.";
  return text;
}

}  // namespace

const std::string& usageText() {
  static const std::string text = buildUsage();
  return text;
}

}  // namespace qel::cli
