class ResultsAcknowledgementError(Exception):
    """A tuning's results cannot be acknowledged (no longer pending, or an
    unknown answer)."""
