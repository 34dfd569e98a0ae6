// The subcommands of 'qel ai' behind the dispatcher.
#pragma once

#include "ai/args.h"
#include "common/error.h"
#include "common/io.h"
#include "service/client.h"

namespace qel::ai {

Status runModels(const service::Client& client, const AIArgs& args, io::Writer& out);
Status runSchema(const service::Client& client, const AIArgs& args, io::Writer& out);
// `qel ai quote` prices a model call; `qel ai run` makes it against a quote.
enum class ModelCall { quote, run };
Status runModelCall(const service::Client& client, const AIArgs& args, ModelCall call, io::Writer& out);
Status runRequest(const service::Client& client, const AIArgs& args, io::Writer& out);
Status runCancel(const service::Client& client, const AIArgs& args, io::Writer& out);
Status runUpload(const service::Client& client, const AIArgs& args, io::Writer& out);
Status runKeyEnv(const std::string& key, const AIArgs& args, io::Writer& out);

}  // namespace qel::ai
