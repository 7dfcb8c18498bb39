"""The models' factors from whatever the caller has: the inputs, their ranges,
the conventions, the computation in pieces on threads, and the labelled results."""
