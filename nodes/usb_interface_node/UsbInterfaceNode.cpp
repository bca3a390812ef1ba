#include "usb_interface_node/UsbInterfaceNode.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(UsbInterfaceNode, "Tervan::Graph::UsbInterfaceNode")

UsbInterfaceNode::UsbInterfaceNode() : MinimalKernel(TypeId(), RawBytes::Carried) {}

} // namespace Tervan::Graph
