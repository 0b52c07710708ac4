"""The tunnel runs, one module each (try_runs holds both of scripts/try's); run.py calls one,
by its name, inside the client namespace with the run's driver.Client and a reader of the
node's log."""
