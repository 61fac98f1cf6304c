// cfgmgr32.dll over the simulated device tree.
#include <windows.h>

#include <cfgmgr32.h>

#include "sim/kernel_bridge.h"
#include "sim/machine.h"
#include "winapi_detail/faults.h"
#include "internal/kernel_object.h"
#include "internal/text.h"

#include <string>
#include <thread>

namespace {

using winapi_internal::equalNoCase;

// A node that is in the tree now.
bool presentNode(DEVINST devInst, sim::DevNode &node) {
  return sim::machine().node(devInst, node) && node.present;
}

// Shared walk behind CM_Get_Parent (0), CM_Get_Child (1) and CM_Get_Sibling (2). Nodes that are
// not present are neither accepted as the start nor returned. The output is written only on
// success.
CONFIGRET relative(PDEVINST out, DEVINST devInst, ULONG flags, int which) {
  if (!out)
    return CR_INVALID_POINTER;
  if (flags)
    return CR_INVALID_FLAG;
  sim::DevNode self;
  if (!presentNode(devInst, self))
    return CR_INVALID_DEVNODE;
  const auto all = sim::machine().nodes();
  if (which == 0) { // parent
    sim::DevNode parent;
    if (!self.parent || !presentNode(self.parent, parent))
      return CR_NO_SUCH_DEVNODE;
    *out = parent.devInst;
    return CR_SUCCESS;
  }
  // Child and sibling order is the order of the node list. Siblings are found by passing the start
  // node first: with children 5, 7 and 9 of one parent and 7 absent, 5 sets afterSelf, 7 is
  // skipped and 9 is returned.
  bool afterSelf = false;
  for (const auto &n : all) {
    if (!n.present)
      continue;
    // The second test keeps a node that names itself as parent from being its own child.
    if (which == 1 && n.parent == devInst && n.devInst != devInst) { // first child
      *out = n.devInst;
      return CR_SUCCESS;
    }
    // A node with parent 0 has no siblings, even if other nodes also have parent 0.
    if (which == 2 && n.parent == self.parent && self.parent) { // next sibling
      if (afterSelf) {
        *out = n.devInst;
        return CR_SUCCESS;
      }
      afterSelf = n.devInst == devInst;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

} // namespace

extern "C" {

CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags) {
  if (!pdnDevInst)
    return CR_INVALID_POINTER;
  if (ulFlags & ~0x7u)
    return CR_INVALID_FLAG;
  // Tested after the argument checks, so calls rejected above do not count towards an injected
  // failure.
  if (winapi_detail::shouldFail("CM_Locate_DevNodeW"))
    return CR_FAILURE;
  const std::wstring id = pDeviceID ? pDeviceID : L"";
  const bool phantom = (ulFlags & CM_LOCATE_DEVNODE_PHANTOM) != 0;
  for (const auto &n : sim::machine().nodes()) {
    // A null or empty ID asks for the root, taken to be a node without a parent.
    const bool match = id.empty() ? n.parent == 0 : equalNoCase(id, n.instanceId);
    if (match && (n.present || phantom)) {
      *pdnDevInst = n.devInst;
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
  return relative(pdnDevInst, dnDevInst, ulFlags, 0);
}

CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
  return relative(pdnDevInst, dnDevInst, ulFlags, 1);
}

CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
  return relative(pdnDevInst, dnDevInst, ulFlags, 2);
}

// The length is in characters without the terminator, so a caller must allocate one more. Unlike
// the tree walk, this also answers for a node that is no longer present.
CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags) {
  if (!pulLen)
    return CR_INVALID_POINTER;
  if (ulFlags)
    return CR_INVALID_FLAG;
  sim::DevNode node;
  if (!sim::machine().node(dnDevInst, node))
    return CR_INVALID_DEVNODE;
  *pulLen = static_cast<ULONG>(node.instanceId.size());
  return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags) {
  if (!Buffer)
    return CR_INVALID_POINTER;
  if (ulFlags)
    return CR_INVALID_FLAG;
  sim::DevNode node;
  if (!sim::machine().node(dnDevInst, node))
    return CR_INVALID_DEVNODE;
  // As Windows does: as much as fits; terminated only when there is room.
  const size_t n = node.instanceId.size();
  // For an ID of 10 characters, a length of 11 gives the terminated ID, 10 gives it without a
  // terminator and still succeeds, and 9 gives the first 9 characters with CR_BUFFER_SMALL.
  const size_t copied = n < BufferLen ? n : BufferLen;
  for (size_t i = 0; i < copied; ++i)
    Buffer[i] = static_cast<WCHAR>(node.instanceId[i]);
  if (copied < BufferLen)
    Buffer[copied] = 0;
  return n > BufferLen ? CR_BUFFER_SMALL : CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                       ULONG ulFlags) {
  if (!pulStatus || !pulProblemNumber)
    return CR_INVALID_POINTER;
  if (ulFlags)
    return CR_INVALID_FLAG;
  if (winapi_detail::shouldFail("CM_Get_DevNode_Status"))
    return CR_FAILURE;
  sim::DevNode node;
  if (!sim::machine().node(dnDevInst, node))
    return CR_INVALID_DEVNODE;
  // A known but absent node gets a different code from an unknown one, and both outputs stay
  // untouched.
  if (!node.present)
    return CR_NO_SUCH_DEVINST;
  *pulStatus = node.status;
  *pulProblemNumber = node.problem;
  return CR_SUCCESS;
}

DWORD WINAPI CMP_WaitNoPendingInstallEvents(DWORD dwTimeout) {
  sim::Machine &m = sim::machine();
  // A timed wait of the layer: in simulated time, ending on a timer tick.
  const uint64_t deadlineUs = dwTimeout == INFINITE ? 0 : winapi_internal::timeoutDeadlineUs(dwTimeout);
  for (;;) {
    // Checked before the deadline, so installs that have finished win over a timeout that expires
    // at the same moment.
    if (m.pendingInstalls() == 0)
      return WAIT_OBJECT_0;
    // INFINITE must be tested first: its deadline is set to 0, which the clock would already have
    // passed.
    if (dwTimeout != INFINITE && sim::clock().nowUs() >= deadlineUs)
      return WAIT_TIMEOUT;
    // Waits in short steps, so the loop returns to check the count and the simulated clock again.
    m.waitNoPendingInstalls(5);
  }
}

} // extern "C"
