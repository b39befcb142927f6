// The tool table of varrow-tools.
#include "varrow.h"

namespace varrow {

namespace {

template <class Record>
stdio::Answer answerWith(const stdio::Result<Record>& result) {
  if (result.err) return {nullptr, result.err};
  return {nlohmann::ordered_json(result.value), {}};
}

}  // namespace

std::vector<stdio::Tool> tools(const Machine& machine) {
  return {
      {"node-varrow.resolvers",
       "The machine's resolver file as it is now: the resolvers, search domains and options it "
       "lists, whether it is the file the mesh declares, and when it is not, who wrote it as far "
       "as the machine shows \u2014 its header, a backup a VPN client left beside it, a link in "
       "its place, a known writer running. (r)",
       std::nullopt,
       [machine](const nlohmann::json&) { return answerWith(machine.ReadResolvers()); }},
      {"node-varrow.links",
       "Every network link on the machine: its state, its addresses, whether the default route "
       "leaves through it, and the resolvers and search domains the network manager knows for "
       "it \u2014 a VPN's tunnel included. (r)",
       std::nullopt,
       [machine](const nlohmann::json&) { return answerWith(machine.Links(Context{})); }},
  };
}

}  // namespace varrow
