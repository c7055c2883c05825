import pytest

import support


@pytest.fixture
def tool():
    """Returns the path of a test executable built from tests/tools."""
    return support.tool_path
