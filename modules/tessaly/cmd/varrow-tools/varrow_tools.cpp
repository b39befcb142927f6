// The tool table of varrow-tools.
#include <new>

#include "stdio/sys/files.h"
#include "varrow.h"

namespace varrow {

namespace {

// A report that runs out of memory on the way fails under its own heading in
// the operator's words, never with the name of an exception.
template <class Report>
auto worded(const char* heading, Report report) {
  return [heading, report] {
    try {
      return report();
    } catch (const std::bad_alloc&) {
      return decltype(report()){
          {},
          stdio::Error::Wrap(heading,
                             stdio::Error::New(stdio::sys::RanOutOfMemory("varrow-tools")))};
    }
  };
}

}  // namespace

std::vector<stdio::Tool> tools(const Machine& machine) {
  return {
      stdio::MakeTool(
          "node-varrow.resolvers",
          "The machine's resolver file as it is now: the resolvers, search domains and options it "
          "lists, whether it is the file the mesh declares, and when it is not, who wrote it as "
          "far as the machine shows \u2014 its header, a backup a VPN client left beside it, a "
          "link in its place, a known writer running. (r)",
          worded("the resolver file cannot be read",
                 [machine] { return machine.ReadResolvers(); })),
      stdio::MakeTool(
          "node-varrow.links",
          "Every network link on the machine: its state, its addresses, whether the default route "
          "leaves through it, and the resolvers and search domains the network manager knows for "
          "it \u2014 a VPN's tunnel included. (r)",
          worded("the links cannot be read", [machine] { return machine.Links(Context{}); })),
  };
}

}  // namespace varrow
