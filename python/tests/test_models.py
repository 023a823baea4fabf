"""tarnwick.models without a server: the refill's blocks (diff) and what a
refill does to the selection and the widget (ListModel's hooks), as the
toolkit models use them; and rows_of's order."""

import datetime

import pytest

from tarnwick.models import FAILED, FILLED, LOADING, ListModel, ListSpec, diff, rows_of


def rows(*ids):
    return [("Item %d" % i, i) for i in ids]


def apply(before, after, blocks):
    current = list(before)
    for position, removed, added in blocks:
        current[position:position + removed] = after[position:position + added]
    return current


@pytest.mark.parametrize("before, after, blocks", [
    (rows(1, 2, 3), rows(1, 2, 3), []),
    (rows(1, 2, 3, 4, 5), rows(1, 2, 4, 5), [(2, 1, 0)]),
    (rows(2, 3), rows(1, 2, 3), [(0, 0, 1)]),
    (rows(1, 2, 3, 4, 5, 6), rows(1, 3, 4, 6), [(1, 1, 0), (3, 1, 0)]),
    (rows(1, 2), [], [(0, 2, 0)]),
    ([], rows(1, 2), [(0, 0, 2)]),
    # Same text and value, other type: a different row.
    ([("One", 1)], [("One", True)], [(0, 1, 1)]),
    ([("One", 1)], [("One", "1")], [(0, 1, 1)]),
])
def test_diff_gives_the_blocks_that_keep_every_row_that_stays(before, after, blocks):
    assert diff(before, after) == blocks
    assert apply(before, after, blocks) == after


class Recording(ListModel):
    """A model whose widget is a list of what it was told."""

    def __init__(self, **kwargs):
        self.told = []
        self.lost = []
        # Its thread finds no bus there, and what it posts is dropped: the
        # test feeds the model itself.
        super().__init__(ListSpec("", "L", "t", "v"), post=lambda task: None, on_lost=self._lost,
                         address="unix:path=/nonexistent/bus", **kwargs)

    def splice(self, position, removed, new_rows):
        self.told.append(("splice", position, removed, [r[1] for r in new_rows]))

    def selection_settled(self, row):
        self.told.append(("selected", row))

    def _lost(self, model, item_data):
        self.lost.append(item_data)


@pytest.fixture
def model():
    m = Recording()
    yield m
    m.close()


def test_a_refill_keeps_the_selection_on_its_item_data(model):
    assert model.state == LOADING and model.placeholder() == "Loading…"
    model._fill(rows(1001, 1002, 1003, 1004, 1005, 1006))
    assert model.state == FILLED and model.placeholder() == ""
    model.set_placeholder_text("Choose…")
    assert model.placeholder() == "Choose…"
    model.select(4)
    model.told.clear()
    model._fill(rows(1001, 1003, 1004, 1005, 1006))
    assert model.told == [("splice", 1, 1, []), ("selected", 3)]
    assert model.selected_item_data() == 1005 and model.lost == []
    # Renamed: still the same item data.
    renamed = rows(1001, 1003, 1004, 1005, 1006)
    renamed[3] = ("Falcon Trading Ltd", 1005)
    model._fill(renamed)
    assert model.selected_row() == 3 and model.rows[3][0] == "Falcon Trading Ltd"
    # Gone: nothing is selected, and the application hears it once.
    model._fill(rows(1001, 1003, 1004, 1006))
    assert model.selected_row() is None and model.lost == [1005]
    model._fill(rows(1001, 1003, 1004, 1006))
    assert model.lost == [1005]


def test_a_failure_shows_in_the_state_and_placeholder(model):
    model._source_state(FAILED, "no such table: Nowhere")
    assert (model.state, model.error) == (FAILED, "no such table: Nowhere")
    assert model.placeholder() == "Failed: no such table: Nowhere"
    model._fill(rows(1))
    assert (model.state, model.error) == (FILLED, "")


class FakeRecordset:
    def __init__(self, data):
        self.data = data

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def __iter__(self):
        return iter(self.data)


def test_rows_of_keeps_the_querys_order_or_sorts_by_text():
    when = datetime.datetime(2027, 1, 3)
    data = [("beta", 2), (None, None), ("Alpha", when), (7, 7.5)]
    assert rows_of(FakeRecordset(data)) == [("beta", 2), ("", None), ("Alpha", when), ("7", 7.5)]
    assert rows_of(FakeRecordset(data), sort_by_text=True) == [("", None), ("7", 7.5), ("Alpha", when), ("beta", 2)]
    assert rows_of(None) == []


def test_a_model_of_a_spec_needs_a_way_to_the_gui_thread():
    with pytest.raises(TypeError):
        ListModel(ListSpec("", "L", "t", "v"))
