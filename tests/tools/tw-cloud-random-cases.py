"""Shrunk action lists of tw-cloud-random.py: each once failed a seeded run, and every run replays them.

Each case: (name, the kind of failure it showed, the actions) as tw-cloud-random.py --shrink prints it. An action
names its device (0-2) and an entry by the index of the action that created it (-1: none).
"""
CASES = [
]
