"""Session-wide hooks of the test suite."""


def pytest_collection_finish(session):
    # The C++ core tests build for minutes: start it now, beside the Python tests, when it is to run.
    for item in session.items:
        module = getattr(item, "module", None)
        if module is not None and module.__name__ == "test_native_core":
            module.start_build()
            return
