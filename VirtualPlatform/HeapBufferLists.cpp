/*
 * Follows the forward links of published heap buffer lists by address and copies what it finds
 * into views, leaving the lists unchanged. A walk ends when it is back at the head, at a node that
 * Walk.Readable refuses, or after MaxNodes nodes.
 */
#include "HeapBufferLists.h"

#include <cstring>

#include "Firmware/Guids.h"

namespace vp {
namespace {

template <class T>
T Load(uint64_t Address) {
  T Value;
  std::memcpy(&Value, reinterpret_cast<const void *>(Address), sizeof Value);
  return Value;
}

}  // namespace

HeapBufferListView WalkHeapBufferList(uint64_t Interface, const HeapBufferListWalk &Walk) {
  HeapBufferListView List;
  List.Interface = Interface;
  if (!Walk.Readable(Interface, sizeof(HEAP_BUFFER_LIST_PROTOCOL))) return List;
  List.InterfaceReadable = true;
  List.Revision = Load<uint64_t>(Interface);
  uint64_t Head = Interface + OFFSET_OF(HEAP_BUFFER_LIST_PROTOCOL, BufferList);
  if (Walk.OnRead) Walk.OnRead(Head, sizeof(LIST_ENTRY));
  uint64_t Node = Load<uint64_t>(Head);
  // The node limit stops a list that loops without passing its head. With the default of 256, a
  // list of 300 nodes gives 256 views and no LinkOutside.
  while (Node != Head && List.Nodes.size() < Walk.MaxNodes) {
    if (!Walk.Readable(Node, sizeof(HEAP_BUFFER_NODE))) {
      List.LinkOutside = Node;
      break;
    }
    if (Walk.OnRead) Walk.OnRead(Node, sizeof(HEAP_BUFFER_NODE));
    List.Nodes.push_back({Node, Load<HEAP_BUFFER_HEADER>(Node + OFFSET_OF(HEAP_BUFFER_NODE, Header))});
    // The forward link is read from the node's first eight bytes, which the Readable check above
    // has already covered.
    Node = Load<uint64_t>(Node);
  }
  return List;
}

std::vector<HeapBufferListView> WalkHeapBufferLists(const Platform &P, const HeapBufferListWalk &Walk) {
  std::vector<HeapBufferListView> Lists;
  for (const InstalledProtocol &E : P.Protocols) {
    if (!GuidEquals(E.Guid, gHeapBufferListProtocolGuid)) continue;
    Lists.push_back(WalkHeapBufferList(reinterpret_cast<uint64_t>(E.Interface), Walk));
    Lists.back().ByDriver = E.ByDriver;
  }
  return Lists;
}

}  // namespace vp
