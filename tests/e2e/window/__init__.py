"""The real-window scenarios, one module each; window_test.py runs one, by its name, in a
sandbox of its own and calls its run(session) with the harness's Session."""
