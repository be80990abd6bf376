// The published heap buffer lists walked as another driver walks them (as LocateHeapBuffer
// does): every HEAP_BUFFER_LIST_PROTOCOL instance, from its head along the forward links, node
// by node, each node's links and header read. The one walker of the report, the sequence's
// "walk_heap_buffer_lists" and the memory checker's regions.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "HeapBufferList/HeapBufferListInterface.h"
#include "Platform.h"

namespace vp {

struct HeapBufferNodeView {
  uint64_t Address = 0;
  HEAP_BUFFER_HEADER Header{};
};

struct HeapBufferListView {
  uint64_t Interface = 0;
  bool ByDriver = false;           // installed by the code under test
  bool InterfaceReadable = false;  // the instance lies in readable memory (else nothing more is read)
  uint64_t Revision = 0;
  std::vector<HeapBufferNodeView> Nodes;  // in list order
  std::optional<uint64_t> LinkOutside;    // a link that leaves readable memory, where the walk ended
};

struct HeapBufferListWalk {
  // Whether [Address, Address + Length) may be read; nothing else is.
  std::function<bool(uint64_t Address, uint64_t Length)> Readable;
  // Told of each read the walk makes of the list (the head's links, each node's links and header).
  std::function<void(uint64_t Address, uint64_t Length)> OnRead;
  size_t MaxNodes = 256;  // a list that does not come back to its head ends here
};

HeapBufferListView WalkHeapBufferList(uint64_t Interface, const HeapBufferListWalk &Walk);
// Every installed list, in the order of the protocol database.
std::vector<HeapBufferListView> WalkHeapBufferLists(const Platform &P, const HeapBufferListWalk &Walk);

}  // namespace vp
