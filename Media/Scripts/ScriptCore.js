// Evaluated once into every thread's script context. The engine hands vectors and matrices to
// scripts through $V and $M, and reads their numbers back from `elements`: three numbers for a
// vector, three rows of three numbers for a matrix.

var $V, $M;

(function () {
	function Vector(elements) {
		this.elements = elements;
	}

	Vector.prototype.add = function (v) {
		var a = this.elements, b = v.elements;
		return new Vector([a[0] + b[0], a[1] + b[1], a[2] + b[2]]);
	};

	Vector.prototype.subtract = function (v) {
		var a = this.elements, b = v.elements;
		return new Vector([a[0] - b[0], a[1] - b[1], a[2] - b[2]]);
	};

	// By a number: every component scaled.
	Vector.prototype.multiply = function (k) {
		var a = this.elements;
		return new Vector([a[0] * k, a[1] * k, a[2] * k]);
	};

	function Matrix(rows) {
		this.elements = rows;
	}

	// Of a vector: the matrix applied to it as a column.
	Matrix.prototype.multiply = function (v) {
		var m = this.elements, e = v.elements;
		return new Vector([
			m[0][0] * e[0] + m[0][1] * e[1] + m[0][2] * e[2],
			m[1][0] * e[0] + m[1][1] * e[1] + m[1][2] * e[2],
			m[2][0] * e[0] + m[2][1] * e[1] + m[2][2] * e[2]
		]);
	};

	$V = function (elements) {
		return new Vector(elements);
	};

	$M = function (rows) {
		return new Matrix(rows);
	};
})();
