#ifndef HALMIRET_INTERFACES_NODE_H
#define HALMIRET_INTERFACES_NODE_H

// The node interface through which the graphical interface reaches the node. So far only the
// owned handle that the initialisation object hands out; the operations join it with the
// interface that calls them.

namespace interfaces {

class Node
{
public:
    virtual ~Node() = default;
};

} // namespace interfaces

#endif
