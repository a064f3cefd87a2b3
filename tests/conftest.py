"""Session-wide hooks of the test suite."""


def is_native_core_test(item):
    module = getattr(item, "module", None)
    return module is not None and module.__name__ == "test_native_core"


def pytest_collection_modifyitems(items):
    # The C++ core tests run last, so that their build has the whole session to finish beside the
    # Python tests.
    items.sort(key=is_native_core_test)


def pytest_collection_finish(session):
    # Their build takes minutes: start it now, when they are to run.
    for item in session.items:
        if is_native_core_test(item):
            item.module.start_build()
            return
