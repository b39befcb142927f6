// The tool table of varrow-tools.
#include <new>

#include "varrow.h"

namespace varrow {

namespace {

// The answer of a report, or its error. Running out of memory on the way is
// the report's failure in the operator's words, under the report's own
// heading, never the name of an exception.
template <class Report>
stdio::Answer answerWith(const char* heading, const Report& report) {
  try {
    const auto [record, err] = report();
    if (err) return {nullptr, err};
    return {nlohmann::ordered_json(record), {}};
  } catch (const std::bad_alloc&) {
    return {nullptr, stdio::Error::New(std::string(heading) + ": varrow-tools ran out of memory")};
  }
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
       [machine](const nlohmann::json&) {
         return answerWith("the resolver file cannot be read",
                           [&machine] { return machine.ReadResolvers(); });
       }},
      {"node-varrow.links",
       "Every network link on the machine: its state, its addresses, whether the default route "
       "leaves through it, and the resolvers and search domains the network manager knows for "
       "it \u2014 a VPN's tunnel included. (r)",
       std::nullopt,
       [machine](const nlohmann::json&) {
         return answerWith("the links cannot be read",
                           [&machine] { return machine.Links(Context{}); });
       }},
  };
}

}  // namespace varrow
