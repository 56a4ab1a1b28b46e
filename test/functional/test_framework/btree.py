"""Berkeley DB btree files with one subdatabase "main", the container of legacy wallet files,
laid out page by page from the file format (no database library).

Fixed pages: 0 the outer metadata page, 1 the outer root (a leaf naming "main" and the page of its
metadata), 2 the subdatabase's metadata page. Leaves, overflow chains and internal pages follow in
the order they are made. Every page carries the log sequence number (0, 1) of a cleanly closed
file, which is the only state the node's read-only reader accepts.

Page header (26 bytes): LSN (8), page number (4), previous page (4), next page (4), entries (2),
free-area offset (2; an overflow page's data length), level (1), type (1). Leaf and internal
pages then hold an array of 2-byte item offsets; items are packed from the page's end down.
Numbers are little-endian, except the subdatabase's page number in the outer leaf, which is
big-endian."""

import struct

HEADER_SIZE = 26
TYPE_INTERNAL = 3
TYPE_LEAF = 5
TYPE_OVERFLOW = 7
TYPE_META = 9
ITEM_KEYDATA = 1
ITEM_OVERFLOW = 3
BTREE_MAGIC = 0x00053162
BTREE_VERSION = 9
SUBDATABASES_FLAG = 0x20
OUTER_META, OUTER_ROOT, SUB_META = 0, 1, 2


class BtreeFile:
    def __init__(self, page_size=4096):
        if page_size < 512 or page_size > 65536 or page_size & (page_size - 1):
            raise ValueError("a page size is a power of two from 512 to 65536")
        self.page_size = page_size
        self.pages = []
        self.root = None
        self.blank_page()  # OUTER_META
        self.leaf([b"main", struct.pack(">I", SUB_META)])
        self.blank_page()  # SUB_META

    def blank_page(self):
        self.pages.append(bytearray(self.page_size))
        return len(self.pages) - 1

    def _page(self, page_type, level, entries, hf_offset, next_page):
        number = self.blank_page()
        struct.pack_into("<IIIIIHHBB", self.pages[number], 0, 0, 1, number, 0, next_page, entries, hf_offset,
                         level, page_type)
        return number

    def _items(self, number, encoded):
        """Places encoded items from the page's end down and points the offset array at them."""
        page = self.pages[number]
        if HEADER_SIZE + sum(2 + len(e) for e in encoded) > self.page_size:
            raise ValueError("the items do not fit in one page")
        top = self.page_size
        for i, item in enumerate(encoded):
            top -= len(item)
            page[top:top + len(item)] = item
            struct.pack_into("<H", page, HEADER_SIZE + 2 * i, top)

    def leaf(self, items):
        """A leaf of alternating key and value items: bytes, or (first page, length) of an
        overflow chain. Returns its page number."""
        number = self._page(TYPE_LEAF, 1, len(items), 0, 0)
        encoded = []
        for item in items:
            if isinstance(item, tuple):
                encoded.append(struct.pack("<HBBII", 0, ITEM_OVERFLOW, 0, *item))
            else:
                encoded.append(struct.pack("<HB", len(item), ITEM_KEYDATA) + item)
        self._items(number, encoded)
        return number

    def internal(self, children, level):
        """An internal page: (child page, first key) pairs in key order."""
        number = self._page(TYPE_INTERNAL, level, len(children), 0, 0)
        self._items(number, [struct.pack("<HBBII", len(key), ITEM_KEYDATA, 0, child, 0) + key
                             for child, key in children])
        return number

    def overflow(self, data):
        """A chain of overflow pages holding data; returns its first page."""
        room = self.page_size - HEADER_SIZE
        chunks = [data[i:i + room] for i in range(0, len(data), room)] or [b""]
        first = len(self.pages)
        for i, chunk in enumerate(chunks):
            next_page = first + i + 1 if i + 1 < len(chunks) else 0
            number = self._page(TYPE_OVERFLOW, 0, 0, len(chunk), next_page)
            self.pages[number][HEADER_SIZE:HEADER_SIZE + len(chunk)] = chunk
        return first

    def _meta(self, number, root):
        page = self.pages[number]
        page[:] = bytes(self.page_size)
        struct.pack_into("<IIIIII", page, 0, 0, 1, number, BTREE_MAGIC, BTREE_VERSION, self.page_size)
        page[25] = TYPE_META
        struct.pack_into("<I", page, 32, len(self.pages) - 1)  # last page
        struct.pack_into("<I", page, 48, SUBDATABASES_FLAG)
        page[52:72] = bytes(range(0xa0, 0xb4))  # file id
        struct.pack_into("<I", page, 88, root)

    def finish(self):
        """The whole file."""
        if self.root is None:
            raise ValueError("no root page")
        self._meta(OUTER_META, OUTER_ROOT)
        self._meta(SUB_META, self.root)
        return b"".join(bytes(p) for p in self.pages)


def build_btree(records, page_size=4096):
    """A file holding the (key, value) byte pairs in key order: leaves filled as far as they
    go, keys and values longer than a quarter page in overflow chains, internal levels above
    until one root remains."""
    tree = BtreeFile(page_size)
    long_item = page_size // 4
    room = page_size - HEADER_SIZE

    def item(data):
        return (tree.overflow(data), len(data)) if len(data) > long_item else data

    def size(encoded):
        return 12 if isinstance(encoded, tuple) else 3 + len(encoded)

    level, items, used, first_key = [], [], 0, b""
    for key, value in sorted(records):
        pair = [item(key), item(value)]
        cost = 4 + size(pair[0]) + size(pair[1])
        if items and used + cost > room:
            level.append((tree.leaf(items), first_key))
            items, used = [], 0
        if not items:
            first_key = key[:32]
        items += pair
        used += cost
    if items or not level:
        level.append((tree.leaf(items), first_key))

    depth = 1
    while len(level) > 1:
        depth += 1
        upper, children, used = [], [], 0
        for child in level:
            cost = 2 + 12 + len(child[1])
            if children and used + cost > room:
                upper.append((tree.internal(children, depth), children[0][1]))
                children, used = [], 0
            children.append(child)
            used += cost
        upper.append((tree.internal(children, depth), children[0][1]))
        level = upper
    tree.root = level[0][0]
    return tree.finish()
