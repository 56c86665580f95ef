library(testthat)
library(zaltruvmix)
test_check("zaltruvmix")
