"""Renderer of one routing protocol into BIRD 2 text."""


class Protocol:
    @staticmethod
    def as_bird(value):
        raise NotImplementedError
