"""Renderer of one routing filter into BIRD 2 text."""


class Filter:
    @staticmethod
    def as_bird(value):
        raise NotImplementedError
