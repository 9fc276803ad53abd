"""The layering check on small trees: what it lets through and what it refuses."""

import pathlib
import tempfile
import unittest

import check_layers


def tree(files):
    """A temporary tree holding `files` (path -> text); removed with the returned object."""
    holder = tempfile.TemporaryDirectory()
    for path, text in files.items():
        target = pathlib.Path(holder.name, path)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    return holder


class CheckLayersTest(unittest.TestCase):
    def refused(self, files):
        with tree(files) as root:
            return [(path, included) for path, _, included in check_layers.refusals(root)]

    def test_includes_down_the_rooms_and_within_one_pass(self):
        self.assertEqual(self.refused({
            "cmd/dornavelt/main.cpp": '#include "internal/http/transport/server.hpp"\n#include "internal/handlers/login.hpp"\n',
            "internal/handlers/login.cpp": '#include "internal/http/api/request.hpp"\n#include "internal/models/user.hpp"\n',
            "internal/http/transport/server.cpp": '#include "internal/http/transport/server.hpp"\n#include "internal/http/protocol/conversation.hpp"\n#include <liburing.h>\n',
            "internal/json/reader.cpp": '#include "internal/scan/scan.hpp"\n#include "reader.hpp"\n',
            "tests/http/server_test.cpp": '#include "tests/support/e2e.hpp"\n#include "internal/http/transport/server.hpp"\n',
        }), [])

    def test_refuses_every_include_that_climbs_or_leaves_the_service(self):
        cases = [
            ("internal/http/api/reply.hpp", "internal/http/transport/ring.hpp"),
            ("internal/http/protocol/conversation.cpp", "internal/http/transport/session.hpp"),
            ("internal/handlers/login.cpp", "internal/http/protocol/conversation.hpp"),
            ("internal/models/user.cpp", "internal/http/api/request.hpp"),
            ("internal/json/reader.cpp", "internal/models/user.hpp"),
            ("internal/process/memory.cpp", "internal/json/writer.hpp"),
            ("internal/http/transport/server.cpp", "cmd/dornavelt/routes.hpp"),
            ("internal/models/user.cpp", "tests/support/e2e.hpp"),
            ("internal/http/routing/router.cpp", "internal/nowhere/thing.hpp"),
        ]
        for source, included in cases:
            with self.subTest(source=source, included=included):
                self.assertEqual(self.refused({source: f'#include "{included}"\n'}), [(source, included)])

    def test_a_source_in_no_known_room_is_refused_until_it_is_placed(self):
        refused = self.refused({"internal/newroom/thing.cpp": '#include "internal/ascii/ascii.hpp"\n'})
        self.assertEqual([path for path, _ in refused], ["internal/newroom/thing.cpp"])

    def test_the_tree_itself_passes(self):
        root = pathlib.Path(__file__).resolve().parents[2]
        self.assertEqual(check_layers.refusals(root), [])


if __name__ == "__main__":
    unittest.main()
